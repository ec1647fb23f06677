// A tool of a connector that a workspace brings (a trusted workspace plug-in's or the workspace's
// own): each call first lets the hub's scope check run, which refreshes the workspace scope when a
// trusted plug-in's files changed since the last refresh, and runs only while the connector is
// still in the hub's workspace layer with this tool filed, so that a plug-in edited while a turn
// runs has its connector's calls stop at once, not at the next listing.
#pragma once

#include <memory>
#include <string>

#include "agent/core/tool.hpp"

namespace agent::app {

class McpHub;

class WorkspaceConnectorTool : public Tool {
 public:
  WorkspaceConnectorTool(std::shared_ptr<Tool> inner, std::weak_ptr<McpHub> hub, std::string connector);

  ToolSpec spec() const override { return inner_->spec(); }
  bool fixed_spec() const override { return inner_->fixed_spec(); }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  std::shared_ptr<Tool> inner_;
  std::weak_ptr<McpHub> hub_;
  std::string connector_;
};

}  // namespace agent::app
