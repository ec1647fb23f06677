/*
 * Picks a device name as an owned string, because the trimmed view still points into the caller's
 * argument.
 */
#include "app/pairing/device_args.hpp"

#include "app/vault/device_file.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace app::pairing {

std::string pairing_device_name(std::string_view argument) {
  const std::string_view trimmed = base::trim_unicode_space(argument);
  if (trimmed.empty()) return vault::device_label();
  return std::string(trimmed);
}

}  // namespace app::pairing
