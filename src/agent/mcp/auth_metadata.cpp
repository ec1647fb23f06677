/*
 * Finds the OAuth metadata for an MCP server by trying well-known URLs one after another.
 * Discovery first looks for a protected-resource document that lists issuers, then asks those
 * issuers in turn, and falls back to the server's own origin. A candidate that cannot be fetched
 * or decoded is passed over silently, so an error appears only for an unusable server URL or when
 * the whole search comes up empty. The timeout applies to each request, not to the search as a
 * whole.
 */
#include "agent/mcp/auth_metadata.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
namespace json = base::json;

// The spec is a function-local static, built on the first call and shared afterwards. A document
// without `authorization_servers` decodes to an empty list, which discovery treats as no usable
// answer.
const json::RecordSpec& json_spec(std::type_identity<ProtectedResourceMeta>) {
  static const json::RecordSpec codec = json::record<ProtectedResourceMeta>(
      "ProtectedResourceMeta",
      {
          json::field("resource", &ProtectedResourceMeta::resource),
          json::field("authorization_servers", &ProtectedResourceMeta::authorization_servers).defaulted(),
      });
  return codec;
}

// `resource`, `server_url` and `issuer` are left out on purpose of the record: a document cannot
// set them, and the search fills them in.
const json::RecordSpec& json_spec(std::type_identity<AuthServerMeta>) {
  static const json::RecordSpec codec = json::record<AuthServerMeta>(
      "AuthServerMeta", {
                            json::field("authorization_endpoint", &AuthServerMeta::authorization_endpoint),
                            json::field("token_endpoint", &AuthServerMeta::token_endpoint),
                            json::field("registration_endpoint", &AuthServerMeta::registration_endpoint),
                        });
  return codec;
}

// The listed issuers are not checked here; one that is no URL later yields no candidates and is
// skipped.
base::JsonResult<ProtectedResourceMeta> decode_protected_resource_meta(std::string_view bytes) {
  return json::parse_text<ProtectedResourceMeta>(bytes);
}

bool oauth_endpoint_allowed(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url || !url->has_host()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  if (url->host_kind == net::UrlHostKind::Ipv4) return (url->ipv4 >> 24) == 127;
  if (url->host_kind == net::UrlHostKind::Ipv6) {
    const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
    return url->ipv6 == loopback;
  }
  // The whole name must match, so a subdomain of localhost is refused.
  return url->host_kind == net::UrlHostKind::Domain && url->host_name == "localhost";
}

base::JsonResult<AuthServerMeta> decode_auth_server_meta(std::string_view bytes) {
  auto meta = json::parse_text<AuthServerMeta>(bytes);
  if (!meta) return meta;
  // One refused endpoint fails the whole document, and the fetch loop then moves on to its next
  // candidate.
  for (const std::string* endpoint : {&meta->authorization_endpoint, &meta->token_endpoint}) {
    if (!oauth_endpoint_allowed(*endpoint))
      return std::unexpected(base::JsonError::invalid_value("string " + base::Json(*endpoint).dump(),
                                                            "an https URL (http only on a loopback host)"));
  }
  return meta;
}

// The port appears only when the parsed URL holds one. A path of "/mcp//" becomes "/mcp" and "/"
// becomes empty, so callers can append it to a well-known path without doubling slashes.
std::pair<std::string, std::string> url_origin(const net::Url& url) {
  std::string origin = url.scheme + "://" + (url.has_host() ? url.hostname() : std::string());
  if (url.port) origin += ":" + std::to_string(*url.port);
  std::string path = url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {std::move(origin), std::move(path)};
}

std::vector<std::string> auth_server_metadata_urls(std::string_view issuer) {
  auto url = net::parse_url(issuer);
  if (!url) return {};
  const auto [origin, path] = url_origin(*url);
  if (path.empty())
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  // With a path, the well-known part goes between origin and path, and for OpenID also after the
  // path. For "/tenant" the last candidate ends in "/tenant/.well-known/openid-configuration".
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

namespace {

// Folds transport errors and every status outside 200 to 299 into "no answer". The client is held
// by reference, so the caller must keep it alive until the await ends.
asio::awaitable<std::optional<std::string>> fetch_2xx(net::HttpClient& client, std::string url,
                                                      std::chrono::milliseconds timeout) {
  net::HttpClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = timeout;
  request.response_limit = kAuthAnswerLimit;
  auto response = co_await client.send(std::move(request));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  co_return std::move(response->body);
}

}  // namespace

asio::awaitable<std::optional<AuthServerMeta>> fetch_auth_server_metadata(
    std::shared_ptr<net::HttpClient> client, std::string issuer, std::chrono::milliseconds timeout) {
  // The loop keeps the temporary vector alive, so its strings can be moved into the requests.
  for (std::string& candidate : auth_server_metadata_urls(issuer)) {
    auto body = co_await fetch_2xx(*client, std::move(candidate), timeout);
    if (!body) continue;
    auto meta = decode_auth_server_meta(*body);
    if (!meta) continue;
    // Records the issuer exactly as it was asked for, not a value from the document.
    meta->issuer = issuer;
    co_return std::move(*meta);
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<AuthServerMeta, McpError>> discover_auth_server_metadata(
    std::shared_ptr<net::HttpClient> client, std::string server_url, std::chrono::milliseconds timeout) {
  auto url = net::parse_url(server_url);
  if (!url) co_return std::unexpected(McpError::config(url.error().message));
  const auto [origin, path] = url_origin(*url);
  std::vector<std::string> candidates;
  // The path-specific document goes first: "/mcp" is tried as
  // "/.well-known/oauth-protected-resource/mcp" before the origin-wide one.
  if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
  candidates.push_back(origin + "/.well-known/oauth-protected-resource");
  std::optional<ProtectedResourceMeta> resource;
  for (std::string& candidate : candidates) {
    auto body = co_await fetch_2xx(*client, std::move(candidate), timeout);
    if (!body) continue;
    // A document that names no authorization server leaves the search to the next candidate.
    auto meta = decode_protected_resource_meta(*body);
    if (meta && !meta->authorization_servers.empty()) {
      resource = std::move(*meta);
      break;
    }
  }
  std::optional<AuthServerMeta> found;
  bool resource_answered = false;  // an issuer of the document answered, not the origin fallback
  if (resource) {
    for (const std::string& issuer : resource->authorization_servers) {
      found = co_await fetch_auth_server_metadata(client, issuer, timeout);
      if (found) {
        resource_answered = true;
        break;
      }
    }
  }
  // Also reached when no resource document was found. The origin is asked without the server's
  // path, so only the two path-free URLs are tried.
  if (!found) found = co_await fetch_auth_server_metadata(client, origin, timeout);
  if (!found)
    co_return std::unexpected(McpError::auth_required(
        "未发现授权服务器元数据（" + origin + "）——请确认对方服务支持 OAuth，或在配置中填写 client_id"));
  // `resource_answered` is set only inside the `if (resource)` block, so the dereference is valid
  // here.
  if (resource_answered) found->resource = resource->resource ? *resource->resource : server_url;
  found->server_url = server_url;
  co_return std::move(*found);
}

}  // namespace agent::mcp
