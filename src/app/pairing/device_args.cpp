#include "app/pairing/device_args.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "app/pairing/pair_text.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace app::pairing {

namespace device_args_detail {

std::optional<std::string> usable_label(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty() || !base::is_valid_utf8(base::as_bytes(trimmed))) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> env_label(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return usable_label(value);
}

}  // namespace device_args_detail

std::string default_device_label() {
  using namespace device_args_detail;
  if (auto label = env_label("COMPUTERNAME")) return *label;
  if (auto label = env_label("HOSTNAME")) return *label;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    if (auto label = usable_label(host)) return *label;
  }
  return "linux";
}

std::string pairing_device_name(std::string_view argument) {
  const std::string_view trimmed = base::trim_unicode_space(argument);
  if (trimmed.empty()) return default_device_label();
  return std::string(trimmed);
}

}  // namespace app::pairing
