#include "agent/app/connectors/connector_browser_login.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/mcp/oauth_helpers.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/http_types.hpp"
#include "net/url.hpp"

namespace agent::app {

namespace connector_browser_login_detail {

inline constexpr base::Logger kLog{"agent::app::mcp_hub"};
inline constexpr const char* kCookieHeader = "Cookie";
inline constexpr const char* kMarketMissing = "市场功能未就绪，请重启应用";

std::string page_missing(std::string_view name) {
  return "「" + std::string(name) + "」未配置授权页地址，无法自动发起授权";
}

// Why the page's cookie cannot become a header value, if it cannot.
std::optional<std::string> cookie_problem(std::string_view cookie) {
  if (base::trim_unicode_space(cookie).empty()) return std::string("浏览器授权回传的 Cookie 为空");
  for (const char c : cookie) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127)
      return std::string("浏览器授权回传的 Cookie 含非法字符（换行、控制字符等）");
  }
  return std::nullopt;
}

// The entry with `cookie` as its only cookie header; false for an entry that is not http.
bool write_cookie(mcp::McpServerEntry& entry, const std::string& cookie) {
  auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
  if (!http) return false;
  std::erase_if(http->headers,
                [](const auto& header) { return net::header_name_equals(header.first, kCookieHeader); });
  http->headers[kCookieHeader] = cookie;
  return true;
}

// The source prefix of the connectors a package installed ("plugin:kit:", "expert:pack:"); none
// for a context that names no package.
std::optional<std::string> package_source_prefix(const base::Json& context) {
  if (!context.is_object()) return std::nullopt;
  const auto kind = context.find("ty");
  const auto name = context.find("name");
  if (kind == context.end() || !kind->is_string() || name == context.end() || !name->is_string())
    return std::nullopt;
  return kind->get<std::string>() + ":" + name->get<std::string>() + ":";
}

// The user layer's entry of that name, when its source begins with `owner` (any entry for "").
std::optional<mcp::McpServerEntry> owned_entry(const McpHub& hub, const std::string& name,
                                               std::string_view owner) {
  auto entry = hub.user_connector_config(name);
  if (!entry || !entry->source.value_or("").starts_with(owner)) return std::nullopt;
  return entry;
}

// Writes the cookie into the user layer's http connector of that name owned by `owner`; false
// when there is none (not installed yet, removed, another's, or not http) or the layer refused
// the change.
bool set_connector_cookie(McpHub& hub, const std::string& name, const std::string& cookie,
                          std::string_view owner) {
  auto entry = owned_entry(hub, name, owner);
  if (!entry || !write_cookie(*entry, cookie)) return false;
  if (auto updated = hub.update_user_connector(name, *entry); !updated) {
    kLog.warn("browser log-in cookie not saved", {{"connector", name}, {"error", updated.error()}});
    return false;
  }
  return true;
}

std::vector<std::string> gated_servers(const base::Json& context) {
  std::vector<std::string> names;
  if (!context.is_object()) return names;
  const auto it = context.find("gated_servers");
  if (it == context.end() || !it->is_array()) return names;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    std::string name = item.get<std::string>();
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// The log-in on the entry's page; none without a page.
std::expected<std::string, std::string> start_entry_login(const std::shared_ptr<McpHub>& hub,
                                                          const std::string& name, PendingEntryLogin login) {
  if (!login.entry.authorize_url) return std::unexpected(page_missing(name));
  const std::string page = *login.entry.authorize_url;
  return build_oauth_login(hub, name, page, std::move(login));
}

}  // namespace connector_browser_login_detail

std::expected<std::string, std::string> build_oauth_login(const std::shared_ptr<McpHub>& hub,
                                                          const std::string& name, std::string_view page,
                                                          PendingLoginKind kind) {
  auto url = net::parse_url(page);
  if (!url) return std::unexpected("「" + name + "」的授权页地址无效：" + url.error().message);
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected("「" + name + "」的授权页地址协议不支持：" + url->scheme);

  std::string state = mcp::oauth_state_new();
  const std::string added = net::form_urlencode({{"callback", kBrowserLoginCallback}, {"state", state}});
  std::string query = url->query.value_or("");
  if (!query.empty()) query += '&';
  url->query = query + added;

  const std::int64_t now = mcp::unix_now_secs();
  const std::uint64_t created_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  hub->browser_logins().insert(name, PendingLogin{state, created_at, std::move(kind)});

  if (auto executor = hub->runtime_executor()) {
    LoginWithdraw withdraw = [name, state](McpHub& live) {
      return live.browser_logins().take_if_state(name, state);
    };
    std::weak_ptr<McpHub> weak = hub;
    base::spawn_detached(*executor, "browser log-in time-out",
                         login_timeout(name, std::move(weak), std::move(withdraw), kBrowserLoginLimit));
  } else {
    connector_browser_login_detail::kLog.warn("no runtime attached; the browser log-in has no time-out",
                                              {{"connector", name}});
  }
  return url->href();
}

std::expected<std::string, std::string> start_connector_oauth(const std::shared_ptr<McpHub>& hub,
                                                              const std::string& name,
                                                              const mcp::McpServerEntry& entry,
                                                              const base::Json& context) {
  return connector_browser_login_detail::start_entry_login(hub, name,
                                                           PendingEntryLogin{entry, context, false});
}

std::expected<std::string, std::string> start_entry_oauth(const std::shared_ptr<McpHub>& hub,
                                                          const std::string& name,
                                                          const mcp::McpServerEntry& entry,
                                                          const base::Json& context) {
  return connector_browser_login_detail::start_entry_login(hub, name,
                                                           PendingEntryLogin{entry, context, true});
}

std::expected<std::string, std::string> start_cookie_login(const std::shared_ptr<McpHub>& hub,
                                                           const std::string& name) {
  const auto entry = hub->resolve_connector_config(name);
  if (!entry) return std::unexpected("未知连接器：「" + name + "」");
  if (!entry->authorize_url)
    return std::unexpected(std::string("该连接器不支持浏览器授权——请在 Header 中手工填入 Cookie"));
  const std::string source = entry->source.value_or("");
  if (!source.starts_with("market:") && !source.starts_with("plugin:")) {
    return std::unexpected(std::string(
        "浏览器授权仅对市场或插件安装的连接器开放——手动添加的连接器请在 Header 中手工填入 Cookie"));
  }
  return build_oauth_login(hub, name, *entry->authorize_url, PendingCookieLogin{});
}

void cancel_login(McpHub& hub, std::string_view name) { hub.browser_logins().remove(name); }

std::optional<BrowserLoginCallback> parse_browser_login_callback(std::string_view link) {
  auto url = net::parse_url(link);
  if (!url || url->scheme != "sorvanti" || url->host_name != "oauth" || url->pathname() != "/callback")
    return std::nullopt;
  std::optional<std::string> state;
  std::optional<std::string> cookie;
  for (auto& [key, value] : net::form_urldecode(url->query.value_or(""))) {
    if (key == "state" && !state) state = std::move(value);
    if (key == "cookie" && !cookie) cookie = std::move(value);
  }
  if (!state || state->empty() || !cookie) return std::nullopt;
  return BrowserLoginCallback{std::move(*state), std::move(*cookie)};
}

boost::asio::awaitable<std::expected<BrowserLoginDone, std::string>> complete_browser_login(
    std::shared_ptr<McpHub> hub, std::string state, std::string cookie, LoginInstallFinish finish_install) {
  namespace d = connector_browser_login_detail;
  if (auto problem = d::cookie_problem(cookie)) {
    d::kLog.warn("browser log-in call-back refused: unusable cookie");
    co_return std::unexpected(std::move(*problem));
  }
  auto taken = hub->browser_logins().take_by_state(state);
  if (!taken) {
    d::kLog.warn("浏览器授权回调 state 不匹配任何待完成的登录，已忽略");
    co_return std::unexpected(
        std::string("浏览器授权回调无效：没有与之对应的待完成授权（可能已超时、取消或被新的授权替代）"));
  }
  BrowserLoginDone done;
  done.connector = taken->first;
  PendingLogin login = std::move(taken->second);
  d::kLog.info("浏览器授权完成，写入 Cookie 并重连", {{"connector", done.connector}});

  std::vector<std::string> targets;
  if (auto* entry_login = std::get_if<PendingEntryLogin>(&login.kind)) {
    // A package's cookie goes only to the connectors that package installed, never to another
    // connector that happens to carry a listed name.
    const auto owner = d::package_source_prefix(entry_login->context);
    const std::vector<std::string> gated =
        owner ? d::gated_servers(entry_login->context) : std::vector<std::string>{};
    for (const auto& name : gated) d::set_connector_cookie(*hub, name, cookie, *owner);
    mcp::McpServerEntry entry = std::move(entry_login->entry);
    d::write_cookie(entry, cookie);
    if (!finish_install) {
      done.install_error = d::kMarketMissing;
    } else {
      auto finish = finish_install(std::move(entry_login->context), done.connector, std::move(entry));
      auto finished = co_await std::move(finish);
      if (!finished) done.install_error = std::move(finished.error());
    }
    if (done.install_error) {
      d::kLog.warn("browser log-in: the pending install did not finish",
                   {{"connector", done.connector}, {"error", *done.install_error}});
      // Said where the user looks: the page shows the event's text.
      hub->emit_status_word(done.connector, kLoginInstallRefusedStatus,
                            std::string(kLoginInstallRefusedText) + *done.install_error, 0, {});
    }
    for (const auto& name : gated)
      if (d::owned_entry(*hub, name, *owner)) targets.push_back(name);
    if (std::ranges::find(targets, done.connector) == targets.end()) targets.push_back(done.connector);
  } else if (d::set_connector_cookie(*hub, done.connector, cookie, "")) {
    targets.push_back(done.connector);
  }

  for (const auto& name : targets) {
    auto connect = connect_connector(hub, name);
    co_await std::move(connect);
    done.connected.push_back(name);
  }
  co_return done;
}

}  // namespace agent::app
