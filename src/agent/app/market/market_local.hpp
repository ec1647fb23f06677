// What a market entry means on this disk: whether it is present (a configured connector, a user
// skill directory with SKILL.md, a plug-in directory with its manifest, an expert or team in its
// registry), and writing a skill entry's inline files into the user skills directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

class Market;
struct MarketEntry;

// Never fails: a missing hub or registry, or any file-system error, counts as absent. Types other
// than "connector", "skill", "plugin" and "expert" are never present.
bool entry_present_locally(const Market& market, std::string_view type, std::string_view name);

// Every file below `dir`, recursively (directories not listed); an unreadable directory gives
// what could be read.
std::vector<std::filesystem::path> collect_dir_files(const std::filesystem::path& dir);

// Installs a skill entry: `<skills dir>/<plugin_dir_name(name)>` ends up holding exactly the
// entry's "files" (each checked with the entry path rule and written by atomic replace; files of an
// earlier version that the entry no longer lists are deleted, directories stay); then the skills
// hub, when attached, rescans. The first failure's message; files written before it stay.
std::expected<void, std::string> write_entry_files(const Market& market, const MarketEntry& entry);

}  // namespace agent::app
