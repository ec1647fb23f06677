// The account registry over HTTPS: one GET per call through the exact-bytes TLS client, the
// body decoded as JSON, the registry's error convention (a refusal's member "error"), and the
// look-up of a domain's home-node key.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "net/exact_https.hpp"

namespace app::registry {

inline constexpr const char* kNoNodeKeyText = "注册中心没有返回该域名的节点公钥";
inline constexpr const char* kRegistryRefusedText = "注册中心拒绝了请求";
inline constexpr const char* kUnparsablePrefix = "注册中心响应无法解析: ";

// Trimmed, trailing "/" removed; the built-in registry when nothing is left.
std::string registry_base_url(std::string_view registry);

// RFC 3986 percent-encoding of everything but the unreserved characters, upper-case digits.
std::string percent_encode_component(std::string_view text);

// One GET: the JSON value of a 2xx answer; else the answer's "error" text, "注册中心拒绝了请求",
// or the client's, the reader's or the JSON parser's text. Blocking.
base::Result<base::Json> registry_https_request(std::string_view url,
                                                const net::ExactHttpsOptions& options = {});

// registry_https_request on the blocking pool.
boost::asio::awaitable<base::Result<base::Json>> registry_get_json(boost::asio::any_io_executor blocking,
                                                                   std::string url);

// The home-node key (64 hexadecimal digits) of `domain` as the registry resolves it; errors pass
// through registry_error_message, and an answer without such a key is
// "注册中心没有返回该域名的节点公钥".
boost::asio::awaitable<base::Result<std::string>> registry_lookup_node_pubkey(
    boost::asio::any_io_executor blocking, std::string registry, std::string domain);

}  // namespace app::registry
