#include "agent/app/connectors/mcp_prompt_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_tool_lookup.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/tools/tool_args.hpp"

namespace agent::app {

ToolSpec mcp_prompt_list_schema() {
  ToolSpec spec =
      tool_spec_new("mcp_prompt_list",
                    "列出 MCP 连接器提供的 prompt 模板。可选 server 指定单个连接器，缺省列全部已连接"
                    "连接器。拿到模板后用 mcp_prompt_get 取渲染内容。");
  Json params = Json::object();
  params["type"] = "object";
  Json properties = Json::object();
  properties["server"] = schema_property("string", "连接器名；缺省列全部已连接连接器");
  params["properties"] = std::move(properties);
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)),
                               hub_reader_traits());
}

ToolSpec mcp_prompt_get_schema() {
  ToolSpec spec = tool_spec_new("mcp_prompt_get",
                                "获取一个 MCP prompt 模板的渲染内容（按模板实参填充后）。模板清单见 "
                                "mcp_prompt_list。");
  Json params = Json::object();
  params["type"] = "object";
  Json properties = Json::object();
  properties["server"] = schema_property("string", "连接器名");
  properties["name"] = schema_property("string", "模板名（mcp_prompt_list 返回的 name）");
  properties["arguments"] = schema_property("object", "模板实参（对象，键值对）");
  params["properties"] = std::move(properties);
  params["required"] = Json::array({"server", "name"});
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)),
                               hub_reader_traits());
}

std::string prompt_messages_text(const Json& answer) {
  std::string text;
  const Json* messages = member_arg(answer, "messages");
  if (messages == nullptr || !messages->is_array()) return text;
  for (const Json& message : *messages) {
    const Json* content = member_arg(message, "content");
    const std::string* piece = content ? text_arg(*content, "text") : nullptr;
    if (piece == nullptr) continue;
    if (!text.empty()) text += '\n';
    text += *piece;
  }
  return text;
}

boost::asio::awaitable<ToolOutput> execute_mcp_prompt_list(const McpHub& hub, Json args) {
  auto targets = listing_targets(hub, args);
  if (!targets) co_return json_error("mcp_prompt_list: 当前没有已连接的 MCP 连接器（先在设置页连接）");
  auto listing = list_targets(hub, std::move(*targets), &mcp::McpSession::list_prompts_paged);
  const auto listed = co_await std::move(listing);
  Json prompts = Json::array();
  Json errors = Json::array();
  for (const auto& target : listed) {
    // A connected connector whose listing fails is left out without a line.
    if (!target.connected) errors.push_back(target.target + ": " + target.error.value_or(""));
    for (const mcp::McpPromptInfo& prompt : target.entries) {
      Json item = Json::object();
      item["server"] = target.target;
      item["name"] = prompt.name;
      item["description"] = prompt.description;
      prompts.push_back(std::move(item));
    }
  }
  co_return listing_output("prompts", std::move(prompts), std::move(errors));
}

boost::asio::awaitable<ToolOutput> execute_mcp_prompt_get(const McpHub& hub, Json args) {
  const std::string* server = text_arg(args, "server");
  if (server == nullptr) co_return json_error("mcp_prompt_get: 'server' is required");
  const std::string* name = text_arg(args, "name");
  if (name == nullptr) co_return json_error("mcp_prompt_get: 'name' is required");
  const Json* given = member_arg(args, "arguments");
  Json arguments = given != nullptr && given->is_object() ? *given : Json::object();
  if (auto refused = unconnected_server_message(hub, "mcp_prompt_get", *server))
    co_return json_error(std::move(*refused));

  auto getting = ask_connector(hub, *server, [name, &arguments](mcp::McpSession& session) {
    return session.get_prompt(*name, std::move(arguments));
  });
  const auto answer = co_await std::move(getting);
  if (!answer)
    co_return json_error("mcp_prompt_get: 获取失败：" + answer.error() + "（连接器可能未提供该模板）");

  Json out = Json::object();
  out["server"] = *server;
  out["prompt"] = *name;
  out["text"] = prompt_messages_text(*answer);
  co_return ToolOutput{std::move(out), true};
}

}  // namespace agent::app
