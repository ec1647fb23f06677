#include "agent/app/connectors/connector_tool_lookup.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/tools/tool_args.hpp"

namespace agent::app {

ToolTraits hub_reader_traits() {
  ToolTraits traits;
  traits.read_only = true;
  traits.open_world = true;
  return traits;
}

std::string connector_not_connected_text(std::string_view server) {
  return "连接器 '" + std::string(server) + "' 未连接";
}

std::optional<std::vector<std::string>> listing_targets(const McpHub& hub, const base::Json& args) {
  if (const std::string* server = text_arg(args, "server")) return std::vector<std::string>{*server};
  std::vector<std::string> connected = hub.connected_connector_names();
  if (connected.empty()) return std::nullopt;
  return connected;
}

std::optional<std::string> unconnected_server_message(const McpHub& hub, std::string_view tool,
                                                      std::string_view server) {
  const std::vector<std::string> connected = hub.connected_connector_names();
  if (std::find(connected.begin(), connected.end(), server) != connected.end()) return std::nullopt;
  std::string hint;
  if (connected.empty()) {
    hint = "当前没有已连接的连接器";
  } else {
    hint = "已连接：";
    for (std::size_t i = 0; i < connected.size(); ++i) {
      if (i > 0) hint += "、";
      hint += connected[i];
    }
  }
  return std::string(tool) + ": 连接器 '" + std::string(server) + "' 未连接或不存在。" + hint;
}

std::shared_ptr<mcp::McpSession> connector_session(const McpHub& hub, std::string_view server) {
  auto state = hub.connector_state(server);
  return state ? state->client : nullptr;
}

ToolOutput listing_output(std::string_view member, base::Json entries, base::Json errors) {
  base::Json out = base::Json::object();
  out["count"] = static_cast<std::uint64_t>(entries.size());
  out[std::string(member)] = std::move(entries);
  out["errors"] = std::move(errors);
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<std::expected<base::Json, std::string>> ask_connector(const McpHub& hub,
                                                                             std::string_view server,
                                                                             SessionRequest ask) {
  const std::shared_ptr<mcp::McpSession> session = connector_session(hub, server);
  if (!session) co_return std::unexpected(connector_not_connected_text(server));
  auto request = ask(*session);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(mcp::mcp_error_display(answer.error()));
  co_return std::move(*answer);
}

}  // namespace agent::app
