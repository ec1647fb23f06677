// lsp.json: which language server serves which file extension.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::lsp {

struct LspServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> language_id;

  bool operator==(const LspServerConfig&) const = default;
};

using LspServers = std::map<std::string, LspServerConfig>;

// The table of the file at `path`; any failure (missing, unreadable, not UTF-8, malformed, one bad
// entry) gives the empty table, without a report.
LspServers lsp_config_load(const std::filesystem::path& path);
// The same, from the file's text.
LspServers lsp_config_parse(std::string_view text);

// "." and the extension of the path's last component, or "" when it has none (a name without a
// dot, or whose only dot leads it).
std::string lsp_config_key(const std::filesystem::path& path);

const LspServerConfig* lsp_config_lookup(const LspServers& servers, const std::string& key);

// The entry's language_id when set, else the key without its leading dots.
std::string lsp_language_id(const LspServerConfig* entry, std::string_view key);

}  // namespace agent::lsp
