// The notification task of a connected connector: a changed tool list registers the connector's
// tools anew, a changed prompt list fetches its prompts anew, and the end of the connection marks
// the connector "failed" with the reason and withdraws its tools. Missed messages are skipped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/app/connectors/connector_links.hpp"
#include "agent/mcp/mcp_session.hpp"

namespace agent::app {

class McpHub;

// "连接已断开：服务端已关闭，请重连" over HTTP; "连接器进程已退出：<tail>", or without the tail
// when it is empty, for a stdio server.
std::string connection_closed_reason(std::string_view transport_kind, std::string_view stderr_tail);

// Subscribes at once (nothing published after the call is missed) and starts the task on
// `executor`. The task keeps neither the hub nor the client alive: it ends when either is gone.
ConnectorTask spawn_notification_task(const std::shared_ptr<McpHub>& hub, std::string name,
                                      const std::shared_ptr<mcp::McpSession>& client,
                                      const boost::asio::any_io_executor& executor);

}  // namespace agent::app
