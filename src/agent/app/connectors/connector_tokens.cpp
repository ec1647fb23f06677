#include "agent/app/connectors/connector_tokens.hpp"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace agent::app {

namespace asio = boost::asio;

bool token_is_fresh(const mcp::StoredToken& token, std::int64_t now) {
  if (!token.expires_at) return true;
  const std::int64_t limit = now > std::numeric_limits<std::int64_t>::max() - kTokenExpiryMargin
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now + kTokenExpiryMargin;
  return limit < *token.expires_at;
}

std::optional<std::string> refresh_client_id(const mcp::McpServerEntry& entry,
                                             const mcp::StoredToken& token) {
  if (entry.oauth && entry.oauth->client_id && !entry.oauth->client_id->empty())
    return entry.oauth->client_id;
  if (!token.client_id.empty()) return token.client_id;
  return std::nullopt;
}

bool refresh_stays_with_issuer(const mcp::StoredToken& token, const mcp::AuthServerMeta& meta) {
  return token.issuer && token.token_endpoint && *token.issuer == meta.issuer &&
         *token.token_endpoint == meta.token_endpoint;
}

asio::awaitable<std::expected<mcp::StoredToken, mcp::McpError>> refresh_access_token(
    std::string token_endpoint, std::string client_id, std::string refresh_token,
    std::optional<std::string> resource) {
  net::HttpClientOptions options;
  options.max_redirects = 0;
  net::HttpClient client(co_await asio::this_coro::executor, options);
  std::vector<std::pair<std::string, std::string>> form{
      {"grant_type", "refresh_token"},
      {"refresh_token", std::move(refresh_token)},
      {"client_id", std::move(client_id)},
  };
  if (resource) form.emplace_back("resource", *resource);
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(token_endpoint);
  request.timeout = kTokenRequestTimeout;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::form_urlencode(form);
  request.response_limit = mcp::kAuthAnswerLimit;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(mcp::McpError::http(response.error().message));
  const std::int64_t now = mcp::unix_now_secs();
  co_return mcp::parse_token_response(response->status, response->body, now);
}

asio::awaitable<std::optional<mcp::StoredToken>> refresh_connector_token(mcp::McpServerEntry entry,
                                                                         mcp::StoredToken stored) {
  if (stored.refresh_token.empty()) co_return std::nullopt;
  const auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
  if (!http) co_return std::nullopt;
  auto client_id = refresh_client_id(entry, stored);
  if (!client_id) co_return std::nullopt;
  net::HttpClientOptions options;
  options.max_redirects = 0;
  auto discovery = std::make_shared<net::HttpClient>(co_await asio::this_coro::executor, options);
  std::string url = http->url;
  auto meta = co_await mcp::discover_auth_server_metadata(discovery, std::move(url), mcp::kMetadataTimeout);
  if (!meta || !refresh_stays_with_issuer(stored, *meta)) co_return std::nullopt;
  std::string endpoint = *stored.token_endpoint;
  std::string id = *client_id;
  std::string refresh = stored.refresh_token;
  std::optional<std::string> resource = meta->resource;
  auto token = co_await refresh_access_token(std::move(endpoint), std::move(id), std::move(refresh),
                                             std::move(resource));
  if (!token) co_return std::nullopt;
  if (token->refresh_token.empty()) token->refresh_token = stored.refresh_token;
  token->client_id = *client_id;
  token->resource = stored.resource;
  token->issuer = stored.issuer;
  token->token_endpoint = stored.token_endpoint;
  co_return std::move(*token);
}

asio::awaitable<std::optional<std::string>> connector_bearer_token(std::shared_ptr<McpHub> hub,
                                                                   std::string name,
                                                                   mcp::McpServerEntry entry) {
  const auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
  if (!http) co_return std::nullopt;
  auto stored = hub->token_store().get(name);
  if (!stored) co_return std::nullopt;
  // A token issued for another server is neither sent nor refreshed there.
  if (!mcp::token_applies_to(*stored, http->url)) co_return std::nullopt;
  if (token_is_fresh(*stored, mcp::unix_now_secs())) co_return stored->access_token;
  mcp::StoredToken old = *stored;
  auto fresh = co_await refresh_connector_token(std::move(entry), std::move(old));
  if (!fresh) co_return std::nullopt;
  std::string access = fresh->access_token;
  if (!hub->token_store().put(name, std::move(*fresh))) co_return std::nullopt;
  co_return access;
}

}  // namespace agent::app
