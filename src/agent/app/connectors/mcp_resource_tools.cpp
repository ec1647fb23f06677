/*
 * Describes two tools to the model and runs them against the hub's connectors. A listing picks its
 * targets, asks them through the shared listing helpers and flattens their entries into one array.
 * A read checks its arguments and the connector's state first, then asks the session and passes
 * the answer to resource_read_text, which depends on the answer JSON alone. The two tools meet
 * only through the model: a listing's server and uri come back as the arguments of a read.
 */
#include "agent/app/connectors/mcp_resource_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_tool_lookup.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/tools/proc_runner.hpp"
#include "agent/tools/tool_args.hpp"

namespace agent::app {

namespace resource_tools_detail {

constexpr std::string_view kListName = "mcp_resource_list";
constexpr std::string_view kReadName = "mcp_resource_read";

// The member as a string when it is one; else nothing.
const std::string* member_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Stands in for a binary content in the text. The size is the length of the base64 text, not of
// the data behind it: 400 characters of base64 are noted as 400, though they encode about 300
// bytes. A blob that is not a string counts as 0.
std::string blob_note(const Json& content) {
  const std::string* mime = member_text(content, "mimeType");
  const std::string* blob = member_text(content, "blob");
  return "[二进制资源：mime=" + (mime ? *mime : std::string("未知")) + "，base64 约 " +
         std::to_string(blob ? blob->size() : 0) + " 字节，未解码]";
}

}  // namespace resource_tools_detail

ToolSpec mcp_resource_list_schema() {
  ToolSpec spec = tool_spec_new(std::string(resource_tools_detail::kListName),
                                "列出 MCP 连接器提供的资源（数据库 schema、文档、数据集等）。可选 server "
                                "指定单个连接器，缺省列全部已连接连接器。拿到 uri 后用 mcp_resource_read "
                                "读取内容。");
  Json params = Json::object();
  params["type"] = "object";
  Json properties = Json::object();
  properties["server"] = schema_property("string", "连接器名；缺省列全部已连接连接器");
  params["properties"] = std::move(properties);
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)),
                               hub_reader_traits());
}

ToolSpec mcp_resource_read_schema() {
  ToolSpec spec = tool_spec_new(std::string(resource_tools_detail::kReadName),
                                "读取一个 MCP 资源的内容。server 用 mcp_resource_list 结果里的连接器名，uri "
                                "原样透传。");
  Json params = Json::object();
  params["type"] = "object";
  Json properties = Json::object();
  properties["server"] = schema_property("string", "连接器名");
  properties["uri"] = schema_property("string", "资源 uri（mcp_resource_list 返回的 uri 原样传入）");
  params["properties"] = std::move(properties);
  params["required"] = Json::array({"server", "uri"});
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)),
                               hub_reader_traits());
}

ResourceText resource_read_text(const Json& answer) {
  namespace d = resource_tools_detail;
  ResourceText out;
  const Json* contents = member_arg(answer, "contents");
  // An answer without a usable contents array is not an error here: the read still succeeds, with
  // empty text and truncated false.
  if (contents == nullptr || !contents->is_array() || contents->empty()) return out;
  // Only the first content is asked for its type, so mime_type stays empty when that one names
  // none, even if a later one does.
  if (const std::string* mime = d::member_text(contents->front(), "mimeType")) out.mime_type = *mime;
  for (const Json& content : *contents) {
    if (const std::string* text = d::member_text(content, "text")) {
      // Reached when earlier contents filled the cap exactly. A first text of 204800 bytes passes
      // the check below uncut; a second text then only sets truncated, and is not appended.
      if (out.text.size() >= kResourceTextCap) {
        out.truncated = true;
        break;
      }
      if (!out.text.empty()) out.text += '\n';
      out.text += *text;
      // The joining line break counts towards the cap: 204000 bytes, the break and 1000 more make
      // 205001, so the text is cut and later contents are dropped.
      if (out.text.size() > kResourceTextCap) {
        out.text = cut_utf8(std::move(out.text), kResourceTextCap);
        out.truncated = true;
        break;
      }
    } else if (content.is_object() && content.contains("blob")) {
      out.text += d::blob_note(content);
    }
  }
  return out;
}

boost::asio::awaitable<ToolOutput> execute_mcp_resource_list(const McpHub& hub, Json args) {
  auto targets = listing_targets(hub, args);
  if (!targets) co_return json_error("mcp_resource_list: 当前没有已连接的 MCP 连接器（先在设置页连接）");
  auto listing = list_targets(hub, std::move(*targets), &mcp::McpSession::list_resources_paged);
  const auto listed = co_await std::move(listing);
  Json resources = Json::array();
  Json errors = Json::array();
  for (const auto& target : listed) {
    // The error does not skip the entries below, so a target that carries both adds its error line
    // and still has its resources listed.
    if (target.error) errors.push_back(target.target + ": " + *target.error);
    for (const mcp::McpResourceInfo& resource : target.entries) {
      Json item = Json::object();
      item["server"] = target.target;
      item["uri"] = resource.uri;
      item["name"] = resource.name;
      item["description"] = resource.description;
      item["mime_type"] = resource.mime_type;
      resources.push_back(std::move(item));
    }
  }
  co_return listing_output("resources", std::move(resources), std::move(errors));
}

boost::asio::awaitable<ToolOutput> execute_mcp_resource_read(const McpHub& hub, Json args) {
  const std::string* server = text_arg(args, "server");
  if (server == nullptr) co_return json_error("mcp_resource_read: 'server' is required");
  const std::string* uri = text_arg(args, "uri");
  if (uri == nullptr) co_return json_error("mcp_resource_read: 'uri' is required");
  if (auto refused = unconnected_server_message(hub, resource_tools_detail::kReadName, *server))
    co_return json_error(std::move(*refused));

  // The lambda holds a pointer into args. That stays valid across the await because args is a
  // by-value parameter kept in the coroutine frame; moving from args before the answer arrives
  // would break it.
  auto reading =
      ask_connector(hub, *server, [uri](mcp::McpSession& session) { return session.read_resource(*uri); });
  const auto answer = co_await std::move(reading);
  if (!answer)
    co_return json_error("mcp_resource_read: 读取失败：" + answer.error() + "（连接器可能未提供该资源）");

  ResourceText text = resource_read_text(*answer);
  Json out = Json::object();
  out["server"] = *server;
  out["uri"] = *uri;
  out["mime_type"] = std::move(text.mime_type);
  out["text"] = std::move(text.text);
  out["truncated"] = text.truncated;
  co_return ToolOutput{std::move(out), true};
}

}  // namespace agent::app
