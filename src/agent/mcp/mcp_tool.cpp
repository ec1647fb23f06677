/*
 * Presents a tool of an MCP server as one of the agent's own tools. make_mcp_tool derives a
 * bounded ASCII name, the traits and an object schema from the listing entry, and stores them in
 * an adapter beside the shared session. The adapter offers the derived name to the model but calls
 * the server with the tool's original name, so both have to be kept. Results come back as capped
 * text, and failures as error results.
 */
#include "agent/mcp/mcp_tool.hpp"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/tools/proc_runner.hpp"

namespace agent::mcp {

namespace {

// The output is pure ASCII, so later cuts by byte cannot split a character. For example "文件 a"
// becomes "___a". A sequence truncated at the end may push the index past the size, which simply
// ends the loop.
std::string sanitize(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One "_" per character: skip the continuation bytes of a multi-byte sequence.
    std::size_t width = 1;
    if (c >= 0xF0) {
      width = 4;
    } else if (c >= 0xE0) {
      width = 3;
    } else if (c >= 0xC0) {
      width = 2;
    }
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += c < 0x80 ? 1 : width;
  }
  return out;
}

std::string hash_suffix(std::string_view part) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : part) {
    // The cast matters where char is signed: a negative value would be sign-extended and flip the
    // upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // Eight hex digits, zero-padded, plus the terminator; callers count on the suffix being exactly
  // 8 bytes.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash & 0xffffffffu));
  return text;
}

// `part` cut to `keep` bytes with its hash behind them.
std::string shortened(const std::string& part, std::size_t keep) {
  return part.substr(0, keep) + hash_suffix(part);
}

}  // namespace

// Keeps the whole name within 64 bytes. A server part over 32 bytes becomes 24 + 8 = 32, so the
// prefix is at most 4 + 32 + 1 = 37 and the tool part has at least 27 left. With a budget of 27, a
// 40-byte tool name is cut to 19 bytes plus its hash, giving 64 in total. The hash covers the
// whole sanitized part, so long names that share a beginning still differ.
std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string server_part = sanitize(server);
  if (server_part.size() > 32) server_part = shortened(server_part, 24);
  const std::string prefix = "mcp_" + server_part + "_";
  std::string tool_part = sanitize(tool);
  const std::size_t budget = prefix.size() > 64 ? 0 : 64 - prefix.size();
  if (tool_part.size() > budget) tool_part = shortened(tool_part, budget > 8 ? budget - 8 : 0);
  return prefix + tool_part;
}

ToolTraits mcp_tool_traits(std::string_view server, const McpServerEntry& entry) {
  ToolTraits traits;
  traits.group = "mcp:" + std::string(server);
  const ApprovalMode approval = parse_approval_mode(entry);
  traits.read_only = false;
  // Only an entry whose approval mode is Never escapes the high-risk mark; the other traits do not
  // depend on the entry.
  traits.high_risk = approval != ApprovalMode::Never;
  traits.open_world = true;
  traits.memory_gate = true;
  traits.approval = approval;
  return traits;
}

McpToolAdapter::McpToolAdapter(std::string name, std::string tool_name, std::string description,
                               ToolTraits traits, Json parameters, std::shared_ptr<McpSession> session)
    : name_(std::move(name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      traits_(std::move(traits)),
      parameters_(std::move(parameters)),
      session_(std::move(session)) {}

ToolSpec McpToolAdapter::spec() const {
  return tool_spec_with_traits(tool_spec_with_params(tool_spec_new(name_, description_), parameters_),
                               traits_);
}

boost::asio::awaitable<ToolCallResult> McpToolAdapter::call(Json args, const ToolContext& ctx) {
  (void)ctx;
  // This copy lives in the coroutine's frame and keeps the session alive until the answer arrives,
  // even if the adapter is destroyed meanwhile. No member is used after the await.
  auto session = session_;
  auto result = co_await session->call_tool(tool_name_, std::move(args));
  if (!result) co_return json_error("连接器调用失败: " + mcp_error_display(result.error()));
  const Json& r = *result;
  // Only a boolean true marks a failed tool; isError given as a text or a number is treated as
  // success.
  if (r.is_object() && r.contains("isError") && r["isError"].is_boolean() && r["isError"].get<bool>()) {
    co_return json_error("连接器工具返回错误: " + call_result_text(*result));
  }
  bool cut = false;
  std::string text = cut_utf8(call_result_text(*result), kToolTextCap, &cut);
  if (cut) text += kToolTextCutNote;
  Json out = Json::object();
  out["text"] = std::move(text);
  co_return ToolOutput{std::move(out), true};
}

std::shared_ptr<McpToolAdapter> make_mcp_tool(std::string_view server, const McpServerEntry& entry,
                                              const McpToolInfo& info, std::shared_ptr<McpSession> session) {
  // A tool's parameters are offered as an object schema: a model server that checks tool definitions
  // refuses a whole request over one tool listed with a schema that is no object (null, a list, a
  // text) or describes no object ({"type":"array"}); those get the empty object schema, and an object
  // schema that leaves its type out is given it.
  Json parameters = Json{{"type", "object"}};
  if (info.input_schema.is_object()) {
    // A type that is anything but the text "object" keeps the empty object schema, and that
    // includes a list such as ["object","null"].
    const auto type = info.input_schema.find("type");
    if (type == info.input_schema.end()) {
      parameters = info.input_schema;
      parameters["type"] = "object";
    } else if (*type == "object") {
      parameters = info.input_schema;
    }
  }
  return std::make_shared<McpToolAdapter>(mcp_tool_name(server, info.name), info.name, info.description,
                                          mcp_tool_traits(server, entry), std::move(parameters),
                                          std::move(session));
}

}  // namespace agent::mcp
