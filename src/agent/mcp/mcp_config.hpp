// The MCP server configuration: one entry per server (how it is reached, whether it is on, how its
// tools are approved, a time-out, a tool filter, OAuth settings and three texts), the user's file
// mcp.json that maps server names to entries, its checks and its atomic save.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/core/tool_definition.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"

namespace agent::mcp {

// A local program spoken to over its standard input and output.
struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const StdioTransport&) const = default;
};

// A remote streamable-HTTP endpoint.
struct HttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const HttpTransport&) const = default;
};

// Written inside an entry as "type" ("stdio" or "http") beside the variant's members.
struct Transport : std::variant<StdioTransport, HttpTransport> {
  using variant::variant;
};

// "stdio" or "http".
std::string_view transport_kind(const Transport& transport);

struct ToolsFilter {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool operator==(const ToolsFilter&) const = default;
};

struct OAuthCfg {
  std::optional<std::string> client_id;
  std::vector<std::string> scopes;

  bool operator==(const OAuthCfg&) const = default;
};

inline constexpr const char* kDefaultApproval = "on-request";

struct McpServerEntry {
  bool enabled = true;
  Transport transport;
  std::string approval = kDefaultApproval;  // stored as written; validation checks it
  std::optional<std::uint64_t> timeout_secs;
  ToolsFilter tools;
  std::optional<OAuthCfg> oauth;
  std::optional<std::string> authorize_url;  // also read as "login_url"
  std::optional<std::string> description;
  std::optional<std::string> source;  // "plugin:…", "market:…", or the user's own

  bool operator==(const McpServerEntry&) const = default;
};

// Server name to entry, in byte order of the name; the top-level object of mcp.json.
using McpConfig = std::map<std::string, McpServerEntry>;

const base::json::TaggedEnumSpec& json_spec(std::type_identity<Transport>);
const base::json::RecordSpec& json_spec(std::type_identity<ToolsFilter>);
const base::json::RecordSpec& json_spec(std::type_identity<OAuthCfg>);
const base::json::RecordSpec& json_spec(std::type_identity<McpServerEntry>);

// The default of `approval`: "on-request".
std::string default_approval();

// An entry from a parsed JSON value (a request's `config`): no positions in the errors, and a
// member given twice has already been reduced to its later value.
base::JsonResult<McpServerEntry> decode_server_entry_value(const Json& value);
// An entry from buffered content whose objects keep a member given twice (a request's `config` as
// it was sent): the repetition is refused ("duplicate field `type`"), as in the file.
base::JsonResult<McpServerEntry> decode_server_entry_content(const Json& content);

// Reads mcp.json: a missing or blank file is the empty configuration; "mcp.json 读取失败：…" or
// "mcp.json 解析失败：…——只支持对象格式，请删除该文件后到设置页重建" otherwise. Entries a plug-in
// brought get "/" for "\" in their stdio command and arguments.
std::expected<McpConfig, std::string> load_mcp_config(const std::filesystem::path& path);
// The same from the file's text.
std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text);

void normalize_plugin_stdio_paths(McpConfig& config);

// Whether a pattern of the list matches the name: a pattern ending in "*" matches every name that
// begins with the rest of it, any other only the same name (bytes, case-sensitive).
bool name_in_list(const std::vector<std::string>& patterns, std::string_view name);

// Whether the filter offers the server's tool `name` (deny first, then allow when it is not empty;
// a pattern ending in "*" matches by prefix).
bool tools_filter_admits(const ToolsFilter& filter, std::string_view name);

// The first failed check of the name and entry, as its message; nothing when the entry passes.
std::optional<std::string> validate_server_entry(std::string_view name, const McpServerEntry& entry);

// "条目「name」配置未通过校验：" + the validation message; nothing for a valid entry.
std::optional<std::string> entry_validation_message(const std::optional<std::string>& outcome,
                                                    std::string_view name);

// "never" and "always" exactly; every other text is on-request.
ApprovalMode parse_approval_mode(const McpServerEntry& entry);

// The configuration as written: pretty JSON, servers in name order, no line end at the end.
std::string write_mcp_config(const McpConfig& config);

// Checks every entry in name order, then replaces the file, owner-only, through
// ".<name>.<pid>.<n>.tmp" in its directory (n: this save's own process-wide counter). The first
// failure's message.
std::expected<void, std::string> save_mcp_config(const McpConfig& config, const std::filesystem::path& path);

}  // namespace agent::mcp
