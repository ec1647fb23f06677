#include "app/pairing/device_args.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "app/pairing/pair_text.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace app::pairing {

namespace device_args_detail {

constexpr std::size_t kMaxLocalSize = 63;
constexpr std::size_t kMaxDomainSize = 253;

bool all_of_set(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> usable_label(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty() || !base::is_valid_utf8(base::as_bytes(trimmed))) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> env_label(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return usable_label(value);
}

}  // namespace device_args_detail

base::Result<AccountAddress> validate_account_address(std::string_view local, std::string_view domain) {
  using namespace device_args_detail;
  AccountAddress address{lower_ascii(trim_space(local)), lower_ascii(trim_space(domain))};
  const bool local_ok =
      !address.local.empty() && address.local.size() <= kMaxLocalSize && all_of_set(address.local, "-._");
  const bool domain_ok =
      !address.domain.empty() && address.domain.size() <= kMaxDomainSize && all_of_set(address.domain, "-.");
  if (!local_ok || !domain_ok) return base::fail(kBadAccountText, base::ErrorKind::InvalidInput);
  return address;
}

std::string registry_error_message(std::string_view text) {
  if (text.find("域名未登记") != std::string_view::npos)
    return "这个域名还没有在注册中心登记，不能用来注册或登录。";
  if (text.find("域名已停用") != std::string_view::npos) return "这个域名已停用。";
  if (text == "domain_not_owned") return "域名已登记，Home Node 尚未同步，请稍后再试。";
  return std::string(text);
}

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
  const std::string_view trimmed = trim_space(argument);
  if (trimmed.empty()) return default_device_label();
  return std::string(trimmed);
}

}  // namespace app::pairing
