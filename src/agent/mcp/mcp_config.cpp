#include "agent/mcp/mcp_config.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "agent/mcp/token_store.hpp"
#include "base/atomic_file.hpp"
#include "base/json_enum.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/os_error.hpp"
#include "base/settings_name.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace agent::mcp {

namespace json = base::json;

std::string_view transport_kind(const Transport& transport) {
  return std::holds_alternative<StdioTransport>(transport) ? "stdio" : "http";
}

std::string default_approval() { return kDefaultApproval; }

const json::TaggedEnumSpec& json_spec(std::type_identity<Transport>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<Transport>(
      "Transport", "type",
      json::struct_variant<StdioTransport>("stdio", "Stdio",
                                           {
                                               json::field("command", &StdioTransport::command),
                                               json::field("args", &StdioTransport::args).defaulted(),
                                               json::field("env", &StdioTransport::env).defaulted(),
                                           }),
      json::struct_variant<HttpTransport>("http", "Http",
                                          {
                                              json::field("url", &HttpTransport::url),
                                              json::field("headers", &HttpTransport::headers).defaulted(),
                                          }));
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ToolsFilter>) {
  static const json::RecordSpec spec =
      json::record<ToolsFilter>("ToolsFilter", {
                                                   json::field("allow", &ToolsFilter::allow).defaulted(),
                                                   json::field("deny", &ToolsFilter::deny).defaulted(),
                                               });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<OAuthCfg>) {
  static const json::RecordSpec spec =
      json::record<OAuthCfg>("OAuthCfg", {
                                             json::field("client_id", &OAuthCfg::client_id).omit_if_default(),
                                             json::field("scopes", &OAuthCfg::scopes).defaulted(),
                                         });
  return spec;
}

// The written order: enabled, the transport, approval, the time-out, tools, oauth, the texts.
const json::RecordSpec& json_spec(std::type_identity<McpServerEntry>) {
  static const json::RecordSpec spec =
      json::record<McpServerEntry>(
          "McpServerEntry",
          {
              json::field("enabled", &McpServerEntry::enabled).defaulted(),
              json::flatten(&McpServerEntry::transport),
              json::field("approval", &McpServerEntry::approval).defaulted(),
              json::field("timeout_secs", &McpServerEntry::timeout_secs).omit_if_default(),
              json::field("tools", &McpServerEntry::tools).defaulted(),
              json::field("oauth", &McpServerEntry::oauth).omit_if_default(),
              json::field("authorize_url", &McpServerEntry::authorize_url)
                  .alias("login_url")
                  .omit_if_default(),
              json::field("description", &McpServerEntry::description).omit_if_default(),
              json::field("source", &McpServerEntry::source).omit_if_default(),
          })
          .no_array_form();
  return spec;
}

base::JsonResult<McpServerEntry> decode_server_entry_value(const Json& value) {
  return json::decode_value<McpServerEntry>(value);
}

base::JsonResult<McpServerEntry> decode_server_entry_content(const Json& content) {
  return json::decode_content<McpServerEntry>(content);
}

namespace {

constexpr std::string_view kReadFailed = "mcp.json 读取失败：";
constexpr std::string_view kParseFailed = "mcp.json 解析失败：";
constexpr std::string_view kParseAdvice = "——只支持对象格式，请删除该文件后到设置页重建";

std::string parse_failure(const base::JsonError& error) {
  return std::string(kParseFailed) + error.display() + std::string(kParseAdvice);
}

// The top-level object: every member is buffered first, the entries are decoded once it has ended
// (so a syntax error anywhere is reported before an entry's), a later name replacing an earlier.
base::JsonResult<McpConfig> read_config(base::JsonReader& r) {
  const int c = r.peek_value();
  if (c < 0) return std::unexpected(r.take_error());
  if (c != '{') {
    r.fail_invalid_type("struct McpConfig");
    return std::unexpected(r.take_error());
  }
  if (!r.enter()) return std::unexpected(r.take_error());
  std::vector<std::pair<std::string, Json>> members;
  bool first = true;
  while (true) {
    bool present = false;
    std::string_view key;
    if (!r.next_key(first, present, key)) return std::unexpected(r.take_error());
    if (!present) break;
    std::string name(key);
    Json value;
    if (!r.parse_colon() || !r.read_content(value)) return std::unexpected(r.take_error());
    members.emplace_back(std::move(name), std::move(value));
  }
  if (!r.end_map()) return std::unexpected(r.take_error());
  r.leave();
  McpConfig config;
  for (auto& [name, value] : members) {
    auto entry = json::decode_content<McpServerEntry>(value);
    if (!entry) {
      r.fail(std::move(entry.error()));
      r.place_error();
      return std::unexpected(r.take_error());
    }
    config.insert_or_assign(std::move(name), std::move(*entry));
  }
  return config;
}

bool name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The URL parsed as an absolute WHATWG URL: its scheme, or the parser's text.
std::expected<std::string, std::string> url_scheme(std::string_view text) {
  auto url = net::parse_url(base::trim_unicode_space(text));
  if (!url) return std::unexpected(url.error().message);
  return url->scheme;
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern == name) return true;
  return pattern.ends_with('*') && name.starts_with(pattern.substr(0, pattern.size() - 1));
}

std::atomic<std::uint64_t> g_config_saves{0};

}  // namespace

std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return McpConfig{};
  auto config = base::parse_json_text(trimmed, &read_config);
  if (!config) return std::unexpected(parse_failure(config.error()));
  normalize_plugin_stdio_paths(*config);
  return std::move(*config);
}

std::expected<McpConfig, std::string> load_mcp_config(const std::filesystem::path& path) {
  auto read = base::read_settings_file(path);
  if (!read) return std::unexpected(std::string(kReadFailed) + read.error().message);
  if (read->refused) {
    // What stands there holds no servers the user wrote: its name is freed and the list starts
    // empty, so that servers of other sources are listed and the next save writes the file.
    quarantine_bad_file(path, "读取失败（" + *read->refused + "）", base::SettingsDamage::Refused);
    return McpConfig{};
  }
  if (!read->text) return McpConfig{};
  if (!base::is_valid_utf8(*read->text))
    return std::unexpected(std::string(kReadFailed) + "stream did not contain valid UTF-8");
  base::drop_byte_order_mark(*read->text);
  return parse_mcp_config(*read->text);
}

void normalize_plugin_stdio_paths(McpConfig& config) {
  auto slashes = [](std::string& text) {
    for (char& c : text)
      if (c == '\\') c = '/';
  };
  for (auto& [name, entry] : config) {
    if (!entry.source || !entry.source->starts_with("plugin:")) continue;
    auto* stdio = std::get_if<StdioTransport>(&entry.transport);
    if (stdio == nullptr) continue;
    slashes(stdio->command);
    for (auto& arg : stdio->args) slashes(arg);
  }
}

bool name_in_list(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns)
    if (pattern_matches(p, name)) return true;
  return false;
}

bool tools_filter_admits(const ToolsFilter& filter, std::string_view name) {
  if (name_in_list(filter.deny, name)) return false;
  return filter.allow.empty() || name_in_list(filter.allow, name);
}

std::optional<std::string> validate_server_entry(std::string_view name, const McpServerEntry& entry) {
  const std::string n(name);
  if (!name_is_valid(name)) return "名称「" + n + "」不合规（仅字母/数字/_/-，≤64）";
  if (const auto* stdio = std::get_if<StdioTransport>(&entry.transport)) {
    if (base::trim_unicode_space(stdio->command).empty()) return n + ": command 不能为空";
  } else {
    const auto& http = std::get<HttpTransport>(entry.transport);
    auto scheme = url_scheme(http.url);
    if (!scheme) return n + ": URL 非法（" + scheme.error() + "）";
    if (!web_scheme(*scheme)) return n + ": 不支持的 URL 协议「" + *scheme + "」";
  }
  if (entry.approval != "never" && entry.approval != "on-request" && entry.approval != "always") {
    return n + ": approval 非法（" + entry.approval + "）——合法值 never | on-request | always";
  }
  if (entry.timeout_secs && (*entry.timeout_secs < 1 || *entry.timeout_secs > 3600)) {
    return n + ": timeout_secs 须在 1..=3600";
  }
  if (entry.authorize_url) {
    auto scheme = url_scheme(*entry.authorize_url);
    if (!scheme) return n + ": 授权页地址无效（" + scheme.error() + "）";
    if (!web_scheme(*scheme)) return n + ": 授权页地址不支持的协议「" + *scheme + "」";
  }
  return std::nullopt;
}

std::optional<std::string> entry_validation_message(const std::optional<std::string>& outcome,
                                                    std::string_view name) {
  if (!outcome) return std::nullopt;
  return "条目「" + std::string(name) + "」配置未通过校验：" + *outcome;
}

ApprovalMode parse_approval_mode(const McpServerEntry& entry) {
  if (entry.approval == "never") return ApprovalMode::Never;
  if (entry.approval == "always") return ApprovalMode::Always;
  return ApprovalMode::OnRequest;
}

std::string write_mcp_config(const McpConfig& config) {
  std::string out;
  out.reserve(128);
  base::JsonWriter writer(out, base::JsonLayout::Pretty);
  json::encode(writer, config);
  return out;
}

std::expected<void, std::string> save_mcp_config(const McpConfig& config, const std::filesystem::path& path) {
  for (const auto& [name, entry] : config) {
    if (auto message = validate_server_entry(name, entry)) return std::unexpected(std::move(*message));
  }
  const std::string text = write_mcp_config(config);
  // Owner-only: entries carry the keys users put into `env` and `headers`. A fresh temporary file
  // each time, so a stale one of wider mode is never reused.
  const base::TempFileNaming naming{[&path] {
                                      return base::atomic_file_detail::temp_path_for(
                                          path, static_cast<std::uint64_t>(::getpid()), g_config_saves++);
                                    },
                                    true};
  if (auto replaced = base::replace_file(path, base::as_bytes(text), std::filesystem::perms(0600), naming);
      !replaced) {
    return std::unexpected(base::os_error_text(replaced.error().code));
  }
  return {};
}

}  // namespace agent::mcp
