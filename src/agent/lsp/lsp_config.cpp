/*
 * Turns lsp.json into a table from extension key to server entry and answers lookups in it.
 * Loading checks the encoding before the text reaches the parser, and a failure on the way ends in
 * an empty table, so callers handle no error. The key made from a path keeps its dot, as the
 * lookup compares it whole, and the language id falls back to it.
 */
#include "agent/lsp/lsp_config.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::lsp {

namespace lsp_config_detail {
inline constexpr base::Logger kLog{"agent::lsp"};
}  // namespace lsp_config_detail

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<LspServerConfig>) {
  static const json::RecordSpec spec = json::record<LspServerConfig>(
      "LspServerConfig", {
                             json::field("command", &LspServerConfig::command),
                             json::field("args", &LspServerConfig::args).defaulted(),
                             json::field("language_id", &LspServerConfig::language_id),
                         });
  return spec;
}

LspServers lsp_config_parse(std::string_view text) {
  auto parsed = json::parse_text<LspServers>(text);
  if (!parsed) return {};
  return std::move(*parsed);
}

LspServers lsp_config_load(const std::filesystem::path& path) {
  auto text = base::read_stored_file(path);
  if (!text) {
    // A FIFO, a device or a folder in the file's place: no servers, as for a damaged file.
    if (text.error().kind != base::ErrorKind::Io)
      lsp_config_detail::kLog.warn("lsp.json 无法读取，不配置语言服务器：" + text.error().message,
                                   {{"path", path.string()}});
    return {};
  }
  // Two levels are tested: the outer one above covers a failed read, the inner one here a
  // successful read that carries no text.
  if (!*text || !base::is_valid_utf8(**text)) return {};
  return lsp_config_parse(**text);
}

std::string lsp_config_key(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides: "a.tar.gz" gives ".gz" and "main." gives ".", while ".bashrc" gives
  // nothing. ".." needs its own test because its last dot is at index 1.
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  // The file name as text; invalid sequences are replaced like every path shown.
  return base::lossy_utf8(base::as_bytes(std::string_view(name).substr(dot)));
}

// The pointer refers into `servers`, so it must not outlive that table or the entry.
const LspServerConfig* lsp_config_lookup(const LspServers& servers, const std::string& key) {
  const auto it = servers.find(key);
  return it == servers.end() ? nullptr : &it->second;
}

std::string lsp_language_id(const LspServerConfig* entry, std::string_view key) {
  if (entry != nullptr && entry->language_id) return *entry->language_id;
  while (!key.empty() && key.front() == '.') key.remove_prefix(1);
  return std::string(key);
}

}  // namespace agent::lsp
