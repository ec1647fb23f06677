// An MCP session that answers from a script: call_tool with `answer` (recording each call), the
// prompt listing with `prompts` (or its refusal), the resource listing with `resources`, prompt gets
// with `prompt_answer` (recording each), an empty tool list, and a live notification channel.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <nlohmann/json.hpp>

#include "agent/mcp/mcp_session.hpp"

namespace fakes {

class ScriptedSession : public agent::mcp::McpSession {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Json = base::Json;

  agent::mcp::McpResult<Json> answer = Json::object();
  std::vector<std::pair<std::string, Json>> calls;
  agent::mcp::McpResult<std::vector<agent::mcp::McpPromptInfo>> prompts =
      std::unexpected(agent::mcp::McpError::server(-32601, "Method not found"));
  agent::mcp::McpResult<std::vector<agent::mcp::McpResourceInfo>> resources =
      std::vector<agent::mcp::McpResourceInfo>{};
  agent::mcp::McpResult<Json> prompt_answer = Json();
  std::vector<std::pair<std::string, Json>> prompt_gets;

  Awaitable<agent::mcp::McpResult<std::vector<agent::mcp::McpToolInfo>>> list_tools_paged() override {
    co_return std::vector<agent::mcp::McpToolInfo>{};
  }
  Awaitable<agent::mcp::McpResult<Json>> call_tool(std::string name, Json arguments) override {
    calls.emplace_back(name, arguments);
    co_return answer;
  }
  Awaitable<agent::mcp::McpResult<std::vector<agent::mcp::McpPromptInfo>>> list_prompts_paged() override {
    co_return prompts;
  }
  Awaitable<agent::mcp::McpResult<Json>> get_prompt(std::string name, Json arguments) override {
    prompt_gets.emplace_back(name, arguments);
    co_return prompt_answer;
  }
  Awaitable<agent::mcp::McpResult<std::vector<agent::mcp::McpResourceInfo>>> list_resources_paged() override {
    co_return resources;
  }
  Awaitable<agent::mcp::McpResult<Json>> read_resource(std::string) override { co_return Json(); }
  agent::mcp::NotificationReceiver subscribe_notifications() override { return channel.subscribe(); }
  std::string_view transport_kind() const override { return "stdio"; }
  Awaitable<void> close() override { co_return; }

  agent::mcp::NotificationSender channel =
      agent::mcp::NotificationSender::make_channel(boost::asio::system_executor());
};

}  // namespace fakes
