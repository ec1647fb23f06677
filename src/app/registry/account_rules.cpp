/*
 * Holds the checks and defaults that account operations apply before they reach a home node or
 * after a registry has replied. Addresses and client options are normalised first and judged
 * afterwards, so blank input ends up either refused or replaced by a default. The functions share
 * no state; only the closing of a client starts work that outlives its call.
 */
#include "app/registry/account_rules.hpp"

#include <boost/asio/co_spawn.hpp>

#include <utility>

#include "app/connection/liveness.hpp"
#include "app/connection/text_rules.hpp"
#include "app/registry/registry_settings.hpp"
#include "base/background.hpp"
#include "base/unicode_case.hpp"

namespace app::registry {

namespace account_rules_detail {

constexpr std::size_t kMaxLocalSize = 63;
constexpr std::size_t kMaxDomainSize = 253;

// Accepts ASCII only, so any byte of a multi-byte character fails and the size limits count
// characters as well as bytes. Empty text passes, which is why the callers test for emptiness
// themselves.
bool all_of_set(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = connection::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace account_rules_detail

base::Result<AccountAddress> validate_account_address(std::string_view local, std::string_view domain) {
  using namespace account_rules_detail;
  // Limits and character sets are checked on the normalised text, because that is what is
  // returned: " Bob " becomes "bob" and passes, while "b b" keeps its inner space and fails.
  AccountAddress address{base::lower_full(connection::trim_unicode(local)),
                         base::lower_full(connection::trim_unicode(domain))};
  const bool local_ok =
      !address.local.empty() && address.local.size() <= kMaxLocalSize && all_of_set(address.local, "-._");
  const bool domain_ok =
      !address.domain.empty() && address.domain.size() <= kMaxDomainSize && all_of_set(address.domain, "-.");
  if (!local_ok || !domain_ok) return base::fail(kBadAccountText, base::ErrorKind::InvalidInput);
  return address;
}

std::string account_name(const AccountAddress& address) { return address.local + "@" + address.domain; }

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "密码" is 6 bytes but counts
// as 2.
std::size_t password_chars(std::string_view password) {
  std::size_t count = 0;
  for (char c : password) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string registry_error_message(std::string_view text) {
  if (text.find("域名未登记") != std::string_view::npos)
    return "这个域名还没有在注册中心登记，不能用来注册或登录。";
  if (text.find("域名已停用") != std::string_view::npos) return "这个域名已停用。";
  // Compared whole, unlike the two texts above, which may stand anywhere inside a longer message.
  if (text == "domain_not_owned") return "域名已登记，Home Node 尚未同步，请稍后再试。";
  return std::string(text);
}

connection::NodeService selfhost_client_options(const std::vector<std::string>& relay_urls,
                                                const std::optional<std::string>& pkarr_url,
                                                const std::optional<std::string>& dns_origin) {
  using namespace account_rules_detail;
  connection::NodeService service;
  service.mode = "selfhost";
  for (const auto& url : relay_urls) {
    const std::string_view trimmed = connection::trim_unicode(url);
    if (!trimmed.empty()) service.relay_urls.emplace_back(trimmed);
  }
  // Tested after the loop, so a list holding only blanks gets the default just as an empty list
  // does.
  if (service.relay_urls.empty()) service.relay_urls.push_back(default_relay_url());
  service.pkarr_url = trimmed_or_none(pkarr_url).value_or(default_pkarr_url());
  service.dns_origin = trimmed_or_none(dns_origin);
  return service;
}

void close_client_in_background(boost::asio::any_io_executor executor, connection::OpenedClient opened,
                                std::chrono::milliseconds limit) {
  // Copied out before the client is moved away, since the shutdown task still needs the endpoint
  // once the client is destroyed at the end of the inner block.
  p2p::Endpoint endpoint = opened.endpoint;
  {
    // The client goes first; the endpoint drains in the background.
    const connection::OpenedClient released = std::move(opened);
  }
  base::spawn_detached(std::move(executor), "client shutdown",
                       connection::client_shutdown(std::move(endpoint), limit));
}

}  // namespace app::registry
