/*
 * Wraps another tool and, while the hub exists, puts a check of the connector's standing before
 * the forwarded call.
 */
#include "agent/app/connectors/ws_connector_tool.hpp"

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/core/tool_definition.hpp"

namespace agent::app {

WorkspaceConnectorTool::WorkspaceConnectorTool(std::shared_ptr<Tool> inner, std::weak_ptr<McpHub> hub,
                                               std::string connector)
    : inner_(std::move(inner)), hub_(std::move(hub)), connector_(std::move(connector)) {}

boost::asio::awaitable<ToolCallResult> WorkspaceConnectorTool::call(Json args, const ToolContext& ctx) {
  if (const std::shared_ptr<McpHub> hub = hub_.lock()) {
    if (McpHub::ScopeCheck check = hub->ws_scope_check()) co_await check();
    const std::string name = inner_->spec().name;
    // Runs after the scope check, which may have changed the registry. Comparing addresses also
    // refuses a wrapper whose name now belongs to a different tool object.
    if (!hub->ws_connector_root(connector_) || hub->tool_registry().get_tool(name).get() != this)
      co_return json_error("连接器「" + connector_ +
                           "」已不在工作区的可信范围内（它的插件文件已改动），未调用");
  }
  co_return co_await inner_->call(std::move(args), ctx);
}

}  // namespace agent::app
