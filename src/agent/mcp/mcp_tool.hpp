// An MCP server's tool as an agent tool: the model-facing name "mcp_<server>_<tool>" (at most 64
// bytes), the server's description and schema, and a call through the connector's live session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/core/tool.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "agent/mcp/mcp_session.hpp"

namespace agent::mcp {

inline constexpr std::size_t kToolTextCap = 32768;
inline constexpr const char* kToolTextCutNote = "\n\n[输出超 32KB，已截断]";

// "mcp_" + the sanitised server name (cut to 24 bytes + 8 hex digits of its FNV-1a hash past 32)
// + "_" + the sanitised tool name (cut the same way to fill at most 64 bytes in all).
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// The traits every tool of the server gets: group "mcp:<server>", high-risk unless its approval
// is never, open-world, memory-gated, and the approval level.
ToolTraits mcp_tool_traits(std::string_view server, const McpServerEntry& entry);

class McpToolAdapter : public Tool {
 public:
  McpToolAdapter(std::string name, std::string tool_name, std::string description, ToolTraits traits,
                 Json parameters, std::shared_ptr<McpSession> session);

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  // {"text": …} (capped at 32 KB) when the tool ran; {"error": …} when it reported an error or the
  // call failed. The context is not used.
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  std::string name_;
  std::string tool_name_;
  std::string description_;
  ToolTraits traits_;
  Json parameters_;
  std::shared_ptr<McpSession> session_;
};

// The adapter of a listed tool, named and traited for the configured server.
std::shared_ptr<McpToolAdapter> make_mcp_tool(std::string_view server, const McpServerEntry& entry,
                                              const McpToolInfo& info, std::shared_ptr<McpSession> session);

}  // namespace agent::mcp
