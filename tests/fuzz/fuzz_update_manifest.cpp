// The update manifest reader: whatever the update server sends, the reader refuses it with a text
// or gives an offer whose stored manifest reads back as the same offer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater/update_manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = app::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = up::read_manifest(text, "1.0.0");
  if (!read) {
    fuzz::require(!read.error().message.empty(), "a refused manifest has a text");
    return 0;
  }
  if (!*read) return 0;
  const up::UpdateRecord& offer = **read;
  fuzz::require(up::compare_versions(offer.version, "1.0.0").value_or(0) > 0, "an offer is newer");
  auto again = up::read_manifest(offer.manifest, "1.0.0");
  fuzz::require(again.has_value() && again->has_value(), "a stored manifest reads again");
  const up::UpdateRecord& second = **again;
  fuzz::require(second.version == offer.version && second.download_url == offer.download_url &&
                    second.signature == offer.signature && second.size == offer.size &&
                    second.notes == offer.notes && second.manifest == offer.manifest,
                "a stored manifest reads as the same offer");
  return 0;
}
