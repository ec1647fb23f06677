// How the hub's resource and prompt tools find and ask the connectors: the targets of a listing and
// the walk that lists them one after another, the check that a named connector is connected, and a
// request to one connector's live session; and the traits the four tools share. Each lookup reads
// the live records under "servers lock" and lets it go before anything is sent to a server.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool_definition.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;

// The traits the four resource and prompt tools share: read-only and reaching outside services;
// no capability, group or path, so no guard holds a call for approval on their account.
ToolTraits hub_reader_traits();

// "连接器 '{server}' 未连接"
std::string connector_not_connected_text(std::string_view server);

// A listing's targets: the string member "server" alone (connected or not), else every connected
// connector by name; nothing when no "server" is given and none is connected.
std::optional<std::vector<std::string>> listing_targets(const McpHub& hub, const base::Json& args);

// Nothing when `server` is connected; else "{tool}: 连接器 '{server}' 未连接或不存在。" and the
// connected names joined by "、" after "已连接：", or "当前没有已连接的连接器".
std::optional<std::string> unconnected_server_message(const McpHub& hub, std::string_view tool,
                                                      std::string_view server);

// The connector's live session as it is now; null when it has none (or no live record).
std::shared_ptr<mcp::McpSession> connector_session(const McpHub& hub, std::string_view server);

// One target of a listing: its entries, or why it has none.
template <class Info>
struct TargetListing {
  std::string target;
  std::vector<Info> entries;
  bool connected = false;            // it had a live session when it was looked up
  std::optional<std::string> error;  // connector_not_connected_text, or the listing's failure
};

// Lists each target with `list` in order, one after another, each on the session taken for it.
template <class Info>
boost::asio::awaitable<std::vector<TargetListing<Info>>> list_targets(
    const McpHub& hub, std::vector<std::string> targets,
    boost::asio::awaitable<mcp::McpResult<std::vector<Info>>> (mcp::McpSession::*list)()) {
  std::vector<TargetListing<Info>> out;
  for (std::string& target : targets) {
    TargetListing<Info> listing{std::move(target), {}, false, std::nullopt};
    const std::shared_ptr<mcp::McpSession> session = connector_session(hub, listing.target);
    if (session) {
      listing.connected = true;
      auto listing_op = ((*session).*list)();
      auto listed = co_await std::move(listing_op);
      if (listed) {
        listing.entries = std::move(*listed);
      } else {
        listing.error = mcp::mcp_error_display(listed.error());
      }
    } else {
      listing.error = connector_not_connected_text(listing.target);
    }
    out.push_back(std::move(listing));
  }
  co_return out;
}

// {"count": the number of entries, `member`: the entries, "errors"}, ok.
ToolOutput listing_output(std::string_view member, base::Json entries, base::Json errors);

// A request made by `ask` on the live session of `server`: the answer, or
// connector_not_connected_text when it has no session now, or the display text of the failure.
using SessionRequest = std::function<boost::asio::awaitable<mcp::McpResult<base::Json>>(mcp::McpSession&)>;
boost::asio::awaitable<std::expected<base::Json, std::string>> ask_connector(const McpHub& hub,
                                                                             std::string_view server,
                                                                             SessionRequest ask);

}  // namespace agent::app
