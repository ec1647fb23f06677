/*
 * Follows the notifications of one connected MCP session and carries them into the hub.
 * spawn_notification_task subscribes and starts dispatch_mcp_notification, which takes one message
 * at a time and picks a refresh or the closing step by the message's method. Each handler finishes
 * before the next message is read, so within one task a refresh and the closing of the connection
 * never overlap. The shared aborted flag is checked after each wait, so that a task stopped during
 * a wait does not write to the hub afterwards.
 */
#include "agent/app/connectors/connector_watch.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "base/background.hpp"

namespace agent::app {

namespace asio = boost::asio;

namespace connector_watch_detail {

inline constexpr std::string_view kToolsChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kPromptsChanged = "notifications/prompts/list_changed";
inline constexpr std::string_view kConnectionClosed = "__zel/conn_closed";

// Null covers both an unknown name and a record whose session is gone. The result is a shared
// pointer, so a refresh keeps the session alive over its wait even when the hub drops its own
// reference meanwhile.
std::shared_ptr<mcp::McpSession> live_client(const McpHub& hub, std::string_view name) {
  auto state = hub.connector_state(name);
  return state ? state->client : nullptr;
}

asio::awaitable<void> refresh_tools(std::shared_ptr<McpHub> hub, std::string name,
                                    std::shared_ptr<std::atomic<bool>> aborted) {
  const auto entry = hub->resolve_connector_config(name);
  auto client = live_client(*hub, name);
  if (!entry || !client) co_return;
  auto listed = co_await client->list_tools_paged();
  if (aborted->load()) co_return;
  ConnectorTools tools = install_connector_tools(hub, name, *entry, listed, client);
  const std::uint64_t count = tools.names.size();
  std::optional<ConnectorStatus> status;
  // The lambda stores the new list and reads the status back in the same update, so the event
  // below repeats the status of the record. The warnings are copied here because the event takes
  // the originals by move.
  hub->update_connector_state(name, [&](ConnectorState& state) {
    state.tool_names = tools.names;
    state.tools_count = count;
    state.warnings = tools.warnings;
    status = state.status;
  });
  hub->emit_connector_status(name, status.value_or(ConnectorStatus::Connected), std::nullopt, count,
                             std::move(tools.warnings));
}

asio::awaitable<void> refresh_prompts(std::shared_ptr<McpHub> hub, std::string name,
                                      std::shared_ptr<std::atomic<bool>> aborted) {
  auto client = live_client(*hub, name);
  if (!client) co_return;
  auto prompts = co_await mcp::list_prompts_or_empty(*client);
  if (aborted->load()) co_return;
  (void)hub->update_existing_connector_state(
      name, [&](ConnectorState& state) { state.prompts = std::move(prompts); });
}

void connection_closed(McpHub& hub, const std::string& name, std::string_view transport_kind,
                       const base::Json& message) {
  // The tail stays empty unless the message has an object "params" with a text "stderr_tail"; the
  // reason is then worded without it.
  std::string tail;
  if (auto params = message.find("params"); params != message.end() && params->is_object()) {
    if (auto found = params->find("stderr_tail"); found != params->end() && found->is_string())
      tail = found->get<std::string>();
  }
  // The tools go first, then the record changes, then the event is sent: whoever reacts to the
  // Failed event finds both already up to date.
  unregister_connector_tools(hub, name);
  const std::string reason = connection_closed_reason(transport_kind, tail);
  (void)hub.update_existing_connector_state(name, [&](ConnectorState& state) {
    state.client.reset();
    state.status = ConnectorStatus::Failed;
    state.error = reason;
    state.tools_count = 0;
    state.warnings.clear();
  });
  hub.emit_connector_status(name, ConnectorStatus::Failed, reason, 0, {});
}

asio::awaitable<void> dispatch_mcp_notification(std::weak_ptr<McpHub> weak_hub, std::string name,
                                                std::string transport_kind,
                                                mcp::NotificationReceiver receiver,
                                                std::shared_ptr<std::atomic<bool>> aborted) {
  while (true) {
    std::optional<base::Json> message = co_await receiver.next();
    if (!message || aborted->load()) co_return;
    // The hub is held only while one message is handled. Locked before the wait, it would be kept
    // alive by a task that merely idles.
    auto hub = weak_hub.lock();
    if (!hub) co_return;
    const auto method = message->find("method");
    // A message without a text method is passed over and does not end the task.
    if (method == message->end() || !method->is_string()) continue;
    const std::string text = method->get<std::string>();
    if (text == kToolsChanged) {
      co_await refresh_tools(hub, name, aborted);
    } else if (text == kPromptsChanged) {
      co_await refresh_prompts(hub, name, aborted);
    } else if (text == kConnectionClosed) {
      // The closing message is the last one handled: the record has no client any more, so a new
      // connection needs a new task.
      connection_closed(*hub, name, transport_kind, *message);
      co_return;
    }
  }
}

}  // namespace connector_watch_detail

std::string connection_closed_reason(std::string_view transport_kind, std::string_view stderr_tail) {
  if (transport_kind == "http") return mcp::kHttpClosedText;
  if (!stderr_tail.empty()) return "连接器进程已退出：" + std::string(stderr_tail);
  return "连接器进程已退出";
}

ConnectorTask spawn_notification_task(const std::shared_ptr<McpHub>& hub, std::string name,
                                      const std::shared_ptr<mcp::McpSession>& client,
                                      const asio::any_io_executor& executor) {
  ConnectorTask task(executor);
  auto body = connector_watch_detail::dispatch_mcp_notification(
      hub, std::move(name), std::string(client->transport_kind()), client->subscribe_notifications(),
      task.aborted_flag());
  // The flag, the slot and the signal all belong to the returned task, which is how its holder can
  // stop the loop.
  base::spawn_detached(executor, "connector notifications", std::move(body), task.slot(), task.signal());
  return task;
}

}  // namespace agent::app
