// The record codec on the application's real records (the vault file, the tray preferences and
// the pairing messages): any bytes either fail with an error or give a record that is written and
// read back unchanged; the value reader agrees with the text reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/pairing/pair_records.hpp"
#include "app/tray/tray_prefs.hpp"
#include "app/vault/vault_meta.hpp"
#include "base/json_reader.hpp"
#include "fuzz_check.hpp"

namespace {

// A record read from bytes comes back from its own writer.
template <class Decode, class Encode>
void round_trip(base::ByteView bytes, Decode decode, Encode encode, std::string_view what) {
  auto record = decode(bytes);
  if (!record) {
    fuzz::require(!record.error().message.empty(), what);
    return;
  }
  const std::string written = encode(*record);
  auto again = decode(base::as_bytes(written));
  fuzz::require(again.has_value() && *again == *record, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace app::pairing;

  round_trip(bytes, &decode_request, &encode_request, "pairing request");
  round_trip(bytes, &decode_ticket, &encode_ticket, "ticket");
  round_trip(bytes, &decode_offer, &encode_offer, "offer");
  round_trip(bytes, &decode_pair_grant, &encode_pair_grant, "grant");
  round_trip(bytes, &decode_deny, &encode_deny, "deny");
  round_trip(bytes, &decode_grant_body, &encode_grant_body, "grant body");
  round_trip(
      bytes, [](base::ByteView b) { return app::vault::parse_vault_meta(base::as_text(b)); },
      &app::vault::encode_vault_meta, "vault file");
  round_trip(
      bytes, [](base::ByteView b) { return app::tray::decode_prefs(base::as_text(b)); },
      &app::tray::prefs_file_text, "tray preferences");

  // The value reader takes what the text reader takes (the text reader also refuses repeated keys).
  // A member the record does not declare is only stepped over: it may nest past the budget or hold
  // a number too large for a double, which the generic reader refuses.
  auto strict = app::tray::decode_prefs(text);
  auto value = base::parse_json_text(text, &base::decode_json_value);
  if (strict && !value) {
    fuzz::require(value.error().message == base::json_syntax::kRecursion ||
                      value.error().message == base::json_syntax::kOutOfRange,
                  "a record is a JSON value");
  } else if (strict) {
    auto from_value = app::tray::decode_prefs_value(*value);
    fuzz::require(from_value.has_value() && *from_value == *strict, "value reader agrees");
  }
  // The file load never fails: it salvages what it can, and reading its own text gives the same.
  const app::tray::Prefs loaded = app::tray::prefs_from_file_bytes(bytes);
  if (strict) fuzz::require(loaded == *strict, "a readable file loads as read");
  auto reread = app::tray::decode_prefs(app::tray::prefs_file_text(loaded));
  fuzz::require(reread.has_value() && *reread == loaded, "loaded preferences write back");
  return 0;
}
