#include "agent/app/protocol/connector_login_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/connectors/connector_browser_login.hpp"
#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/market_install_connectors.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "base/json_reader.hpp"
#include "net/http_client.hpp"

namespace agent::app::protocol {
namespace connector_login_commands_detail {

namespace asio = boost::asio;

AppError mcp_failure(const mcp::McpError& error) { return bad_request_error(mcp::mcp_error_display(error)); }

std::string bracketed(std::string_view name) { return "「" + std::string(name) + "」"; }

// The client id that dynamic registration (RFC 7591) gives for one loopback redirect URI.
asio::awaitable<AppResult<std::string>> register_client(std::string endpoint, std::string redirect_uri) {
  nlohmann::ordered_json body{{"client_name", kRegistrationClientName},
                              {"redirect_uris", {redirect_uri}},
                              {"grant_types", {"authorization_code", "refresh_token"}},
                              {"response_types", {"code"}},
                              {"token_endpoint_auth_method", "none"}};
  net::HttpClient client(co_await asio::this_coro::executor);
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.timeout = kOAuthRequestTimeout;
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  request.response_limit = mcp::kAuthAnswerLimit;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(mcp_failure(mcp::McpError::http(response.error().message)));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(mcp_failure(mcp::McpError::auth_required(
        "动态注册失败（HTTP " + std::to_string(response->status) + "）——可在配置里手工填 oauth.client_id")));
  }
  auto answer = base::parse_json_text(response->body, base::decode_json_value);
  if (!answer) co_return std::unexpected(mcp_failure(mcp::McpError::http(answer.error().display())));
  const auto id = answer->is_object() ? answer->find("client_id") : answer->end();
  if (!answer->is_object() || id == answer->end() || !id->is_string())
    co_return std::unexpected(mcp_failure(mcp::McpError::auth_required("动态注册响应缺少客户端标识")));
  co_return id->get<std::string>();
}

// The package's manifest for its renewal: the installed plug-in's, or the catalogue's bundle.
asio::awaitable<AppResult<base::Json>> package_manifest(std::shared_ptr<Market> market,
                                                        std::shared_ptr<AgentHttpClients> clients,
                                                        InstalledRecord record) {
  if (record.type == "plugin") {
    auto manifest = load_plugin_manifest(*market, record.name);
    if (!manifest)
      co_return std::unexpected(
          bad_request_error("插件" + bracketed(record.name) + "文件不完整，请卸载后重新安装"));
    co_return std::move(*manifest);
  }
  auto client = clients->market_http_client();
  if (!client) co_return std::unexpected(bad_request_error(client.error().message));
  LoadedMarketIndex index = co_await load_market_index(*market, **client, false);
  for (const auto& entry : index.entries) {
    if (entry.type != "expert" || entry.name != record.name) continue;
    if (!entry.payload.is_object()) co_return std::unexpected(bad_request_error("条目 payload 非对象"));
    auto manifest = expert_bundle_manifest(entry.payload);
    if (!manifest)
      co_return std::unexpected(bad_request_error("专家包" + bracketed(record.name) + "缺包清单"));
    co_return std::move(*manifest);
  }
  co_return std::unexpected(bad_request_error("专家包" + bracketed(record.name) +
                                              "已不在市场目录，无法续签授权——请卸载后重新安装"));
}

}  // namespace connector_login_commands_detail

namespace cld = connector_login_commands_detail;

CommandResult handle_command(AgentApp& app, McpAuthStart command) {
  auto held = connector_hub_or_err(app.hub);
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::shared_ptr<McpHub> hub = std::move(*held);
  auto entry = hub->resolve_connector_config(command.name);
  if (!entry) co_return std::unexpected(bad_request_error("未知连接器：" + cld::bracketed(command.name)));
  const auto* http = std::get_if<mcp::HttpTransport>(&entry->transport);
  if (!http) co_return std::unexpected(bad_request_error("本地进程型连接器无需授权登录"));

  const auto executor = co_await boost::asio::this_coro::executor;
  net::HttpClientOptions options;
  options.max_redirects = 0;
  auto discovery = std::make_shared<net::HttpClient>(executor, options);
  std::string server_url = http->url;
  auto discovering =
      mcp::discover_auth_server_metadata(discovery, std::move(server_url), mcp::kMetadataTimeout);
  auto meta = co_await std::move(discovering);
  if (!meta) co_return std::unexpected(cld::mcp_failure(meta.error()));

  std::optional<std::string> client_id;
  if (entry->oauth && entry->oauth->client_id) client_id = *entry->oauth->client_id;
  if (!client_id) {
    // The registration's own listener only reserves the port its redirect URI names; it is closed
    // once registered, and the log-in waits on a new one.
    auto reserved = mcp::start_loopback_redirect(executor);
    if (!reserved) co_return std::unexpected(cld::mcp_failure(mcp::McpError::io(reserved.error().message)));
    std::string redirect_uri = mcp::loopback_redirect_uri(reserved->local_endpoint().port());
    if (!meta->registration_endpoint)
      co_return std::unexpected(bad_request_error("对方服务未开放自动注册，请在配置中填写 oauth.client_id"));
    std::string endpoint = *meta->registration_endpoint;
    auto registering = cld::register_client(std::move(endpoint), std::move(redirect_uri));
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    client_id = std::move(*registered);
  }

  auto listener = mcp::start_loopback_redirect(executor);
  if (!listener) co_return std::unexpected(cld::mcp_failure(mcp::McpError::io(listener.error().message)));
  std::string redirect_uri = mcp::loopback_redirect_uri(listener->local_endpoint().port());
  std::string url =
      start_loopback_oauth(hub, executor, std::move(*listener), std::move(*client_id),
                           std::move(redirect_uri), command.name, *meta, app.browser_login_limit);
  Json out = Json::object();
  out["authorization_url"] = std::move(url);
  co_return out;
}

CommandResult handle_command(AgentApp& app, McpAuthCallback command) {
  auto held = connector_hub_or_err(app.hub);
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::shared_ptr<McpHub> hub = std::move(*held);
  mcp::PendingLoginTable& table = hub->pending_oauth_logins();
  std::optional<mcp::PendingOAuthLogin> pending;
  if (auto found = table.find(command.name)) pending = table.take_if_state(command.name, found->state);
  if (!pending) co_return std::unexpected(bad_request_error("当前没有进行中的登录，请先点「登录」"));

  const auto hash = command.code.find('#');
  if (hash == std::string::npos)
    co_return std::unexpected(bad_request_error("粘贴格式应为「state#code」，登录页会展示完整串"));
  if (std::string_view(command.code).substr(0, hash) != pending->state)
    co_return std::unexpected(bad_request_error("授权状态校验失败，请重新发起登录"));
  std::string code = command.code.substr(hash + 1);

  auto exchanging = mcp::exchange_authorization_code(*pending, std::move(code), kOAuthRequestTimeout);
  auto token = co_await std::move(exchanging);
  if (!token) co_return std::unexpected(cld::mcp_failure(token.error()));
  mcp::bind_login_token(*token, *pending);
  if (auto stored = hub->token_store().put(command.name, std::move(*token)); !stored)
    co_return std::unexpected(bad_request_error(std::move(stored.error())));
  Json out = Json::object();
  out["status"] = "connected";
  co_return out;
}

CommandResult handle_command(AgentApp& app, McpCookieLoginStart command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return mcp_cookie_login_start(app_connector_services(app), command.name);
  });
}

CommandResult handle_command(AgentApp& app, McpCookieLoginCancel command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return mcp_cookie_login_cancel(app_connector_services(app), command.name);
  });
}

CommandResult handle_command(AgentApp& app, PluginAuthStart command) {
  auto held = market_or_err(app.market);
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::shared_ptr<Market> market = std::move(*held);
  std::optional<InstalledRecord> record;
  for (auto& item : load_installed_records(*market)) {
    if ((item.type == "plugin" || item.type == "expert") && item.name == command.name) {
      record = std::move(item);
      break;
    }
  }
  if (!record)
    co_return std::unexpected(bad_request_error(cld::bracketed(command.name) + "未安装——首次安装走市场页"));

  const std::string kind = record->type;
  const std::string label = kind == "plugin" ? "插件" : "专家包";
  auto reading = cld::package_manifest(market, app.http_clients, *record);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto summary = plugin_manifest_summary(kind, label, command.name, *manifest);
  if (!summary) co_return std::unexpected(bad_request_error(std::move(summary.error())));
  if (!*summary)
    co_return std::unexpected(bad_request_error(cld::bracketed(command.name) + "未配置授权页，无法发起授权"));
  auto first = http_connector_servers(**summary);
  if (!first)
    co_return std::unexpected(
        bad_request_error(cld::bracketed(command.name) + "没有 http 连接器，无需浏览器授权"));

  Json context = Json::object();
  context["ty"] = kind;
  context["name"] = command.name;
  context["mode"] = "reauth";
  Json gated = Json::array();
  for (const auto& connector : (*summary)->http_connectors) gated.push_back(connector.first);
  context["gated_servers"] = std::move(gated);

  auto hub = connector_hub_or_err(market->connector_hub());
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto url = start_connector_oauth(*hub, first->first, first->second, context);
  if (!url) co_return std::unexpected(bad_request_error(std::move(url.error())));
  Json out = Json::object();
  out["authorization_url"] = std::move(*url);
  co_return out;
}

}  // namespace agent::app::protocol
