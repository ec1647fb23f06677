#include "agent/app/connectors/connector_tools.hpp"

#include "agent/app/connectors/http_upload_tool.hpp"
#include "agent/app/connectors/mcp_prompt_tools.hpp"
#include "agent/app/connectors/mcp_resource_tools.hpp"

namespace agent::app {

namespace connector_tools_detail {

using HubToolRun = boost::asio::awaitable<ToolOutput> (*)(const McpHub&, Json);

// One of the four resource and prompt tools: its descriptor built afresh on every call, and the hub's
// execution of a call, given the arguments exactly as the model sent them.
class HubReaderTool final : public Tool {
 public:
  HubReaderTool(std::shared_ptr<McpHub> hub, ToolSpec (*schema)(), HubToolRun run)
      : hub_(std::move(hub)), schema_(schema), run_(run) {}

  ToolSpec spec() const override { return schema_(); }
  bool fixed_spec() const override { return true; }

  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override {
    (void)ctx;
    const std::shared_ptr<McpHub> hub = hub_;
    auto running = run_(*hub, std::move(args));
    ToolOutput out = co_await std::move(running);
    co_return out;
  }

 private:
  const std::shared_ptr<McpHub> hub_;
  ToolSpec (*const schema_)();
  const HubToolRun run_;
};

}  // namespace connector_tools_detail

std::vector<std::shared_ptr<Tool>> make_connector_tools(std::shared_ptr<McpHub> hub,
                                                        std::shared_ptr<AgentHttpClients> clients) {
  using connector_tools_detail::HubReaderTool;
  return {
      std::make_shared<HubReaderTool>(hub, &mcp_resource_list_schema, &execute_mcp_resource_list),
      std::make_shared<HubReaderTool>(hub, &mcp_resource_read_schema, &execute_mcp_resource_read),
      std::make_shared<HubReaderTool>(hub, &mcp_prompt_list_schema, &execute_mcp_prompt_list),
      std::make_shared<HubReaderTool>(hub, &mcp_prompt_get_schema, &execute_mcp_prompt_get),
      std::make_shared<HttpUploadTool>(std::move(hub), std::move(clients)),
  };
}

}  // namespace agent::app
