// Connector log-ins through a web page of the connector's service, instead of the OAuth
// authorisation-code flow: the page is the connector's `authorize_url`; the browser address adds
// "callback" = "sorvanti://oauth/callback" and the log-in's "state"; the log-in stays pending for
// five minutes in the hub's "logins" table. The page calls the application back on that link with
// the state and the cookie it issued; the completion writes the cookie as the "Cookie" header of
// the http connectors the log-in is for, lets the market finish an installation that waited for
// the log-in, and connects the connectors.
//
// The starts run on any thread and need the hub's runtime for the time-out task (without one the
// log-in stays pending until it is completed, cancelled or replaced).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/connectors/browser_login_table.hpp"

namespace agent::app {

class McpHub;

inline constexpr const char* kBrowserLoginCallback = "sorvanti://oauth/callback";

// The page address with "callback" and "state" appended (form-encoded, after any query the page
// has, before its fragment), the log-in recorded under the connector's name (replacing an earlier
// one) and its time-out started. Fails, recording nothing, with "「{name}」的授权页地址无效：{error}"
// or "「{name}」的授权页地址协议不支持：{scheme}" (only http and https pages).
std::expected<std::string, std::string> build_oauth_login(const std::shared_ptr<McpHub>& hub,
                                                          const std::string& name, std::string_view page,
                                                          PendingLoginKind kind);

// The log-in of a package's connectors (plug-in, expert bundle, renewal) and of a market connector
// entry being installed; "「{name}」未配置授权页地址，无法自动发起授权" without `authorize_url`.
std::expected<std::string, std::string> start_connector_oauth(const std::shared_ptr<McpHub>& hub,
                                                              const std::string& name,
                                                              const mcp::McpServerEntry& entry,
                                                              const base::Json& context);
std::expected<std::string, std::string> start_entry_oauth(const std::shared_ptr<McpHub>& hub,
                                                          const std::string& name,
                                                          const mcp::McpServerEntry& entry,
                                                          const base::Json& context);

// The cookie log-in of a configured connector: only one that names a page and was installed from
// the market or a plug-in (source "market:…" or "plugin:…").
std::expected<std::string, std::string> start_cookie_login(const std::shared_ptr<McpHub>& hub,
                                                           const std::string& name);

// Drops the connector's pending log-in, of either kind; nothing when there is none.
void cancel_login(McpHub& hub, std::string_view name);

// What the page sends back on the call-back link: "sorvanti://oauth/callback?state=…&cookie=…".
struct BrowserLoginCallback {
  std::string state;
  std::string cookie;
};
// None for another link or one without a state or a cookie.
std::optional<BrowserLoginCallback> parse_browser_login_callback(std::string_view link);

// The market's part of an `PendingEntryLogin`: finishes the installation its context describes, given the
// log-in's connector and that connector's entry with the cookie written in. The market's message
// when it cannot.
using LoginInstallFinish = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    base::Json context, std::string connector, mcp::McpServerEntry entry)>;

struct BrowserLoginDone {
  std::string connector;                     // the log-in's connector
  std::vector<std::string> connected;        // run through the connection routine, in order
  std::optional<std::string> install_error;  // the market's message, or why it was not asked
};

// Completes the pending log-in whose state is `state`. A state that no pending log-in has (late,
// cancelled, replaced or forged) changes nothing and is answered with a warning and a message; so
// is a blank cookie or one holding control characters. The log-in leaves the table first, under
// "logins lock", so it completes once. A `PendingCookieLogin` sets the "Cookie" header of its connector;
// an `PendingEntryLogin` sets it on every http connector of the user layer that its context lists under
// "gated_servers" and that the context's package installed (source "{ty}:{name}:…"), and then
// hands its context to `finish_install`. The connectors are then connected in turn, each awaited:
// the package's gated ones, then the log-in's own (a `PendingCookieLogin`'s only when its header was
// written).
boost::asio::awaitable<std::expected<BrowserLoginDone, std::string>> complete_browser_login(
    std::shared_ptr<McpHub> hub, std::string state, std::string cookie, LoginInstallFinish finish_install);

}  // namespace agent::app
