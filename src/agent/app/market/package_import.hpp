// Expert, team and plug-in packages read from disk (a zip file or an unpacked folder) as the same
// market entry a market index yields, with market "local", so that importing a package installs it
// exactly like a catalogue entry. Reading writes nothing; each call reads the package afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/market/market_index.hpp"

namespace agent::app {

struct ImportedPackage {
  MarketEntry entry;
  std::string bundle_type;           // "expert" or "team"; empty for plug-ins
  std::vector<std::string> skipped;  // the other files below the bundle root, in walk order
};

// The name rule of packages: 1 to 64 bytes of a-z, 0-9, '_' and '-'.
bool valid_entry_name(std::string_view name);

// An expert or team package: a "zel-expert-bundle/1" manifest of type "expert" or "team" and a
// meta.json with a valid name. An expert's profile is completed (id, name, and the persona from
// the first role file when the profile has none). Failures are the user's messages.
std::expected<ImportedPackage, std::string> read_expert_package(const std::filesystem::path& path);

// A plug-in package: its manifest ("zel-plugin/plugin.json", else ".claude-plugin/plugin.json")
// must be JSON with a valid name; the rest of the manifest is checked by the installation.
std::expected<ImportedPackage, std::string> read_plugin_package(const std::filesystem::path& path);

}  // namespace agent::app
