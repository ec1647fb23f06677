// The bundle root of a read package: the folder that holds the manifest ("zel-expert/expert.json"
// for experts and teams; "zel-plugin/plugin.json" or ".claude-plugin/plugin.json" for plug-ins), at
// the top level or at any depth, with the package's metadata and file lists below it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/market/package_walk.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

struct PackageBundle {
  std::string prefix;  // "" or the bundle folder followed by '/'
  // `{prefix}meta.json` when it reads as JSON; no metadata otherwise (never an error).
  std::optional<base::Json> meta;
  // The texts below the bundle root, keyed without the prefix; "meta.json" (and for plug-ins
  // "config.json") at the root left out.
  std::map<std::string, std::string> files;
  // The other files below the bundle root, without the prefix, in walk order; "meta.json" left out.
  std::vector<std::string> skipped;
};

// A manifest at the top level wins; otherwise exactly one nested manifest folder must exist.
// Failures are the user's messages ("不是专家包：…", "包里发现多个插件清单，…", …).
std::expected<PackageBundle, std::string> locate_package_bundle(const PackageContents& contents,
                                                                PackageKind kind);

}  // namespace agent::app
