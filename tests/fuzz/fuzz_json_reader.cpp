// The strict JSON reader on any bytes: text and byte input agree, stepping over a value fails
// exactly where and as reading it fails (but for the nesting budget and a number's range), and what
// is read comes back unchanged from the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto from_bytes = base::parse_json_bytes(bytes, &base::decode_json_value);
  auto from_text = base::parse_json_text(text, &base::decode_json_value);
  fuzz::require(from_bytes.has_value() == from_text.has_value(), "bytes and text read alike");
  if (!from_bytes) fuzz::require(from_bytes.error() == from_text.error(), "bytes and text fail alike");

  // Stepping over needs no nesting budget and converts no number; otherwise it fails where and as
  // reading fails.
  base::JsonReader skipper(bytes);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (from_bytes) fuzz::require(skipped, "a value that reads can be skipped");
  if (!from_bytes && from_bytes.error().message != base::json_syntax::kRecursion &&
      from_bytes.error().message != base::json_syntax::kOutOfRange) {
    fuzz::require(!skipped, "a value that fails to read fails to skip");
    fuzz::require(skipper.error() == from_bytes.error(), "skipping fails with reading's text and position");
  }

  auto list = base::parse_json_bytes(bytes, &base::decode_json_value_list);
  if (list) fuzz::require(from_bytes && from_bytes->is_array(), "a list of values is an array");

  if (from_text) {
    for (auto layout : {base::JsonLayout::Compact, base::JsonLayout::Pretty}) {
      const std::string written = base::write_json_value(*from_text, layout);
      auto again = base::parse_json_text(written, &base::decode_json_value);
      fuzz::require(again.has_value(), "written JSON reads again");
      fuzz::require(*again == *from_text, "written JSON reads as the same value");
      fuzz::require(base::write_json_value(*again, layout) == written, "writing is stable");
    }
  }
  return 0;
}
