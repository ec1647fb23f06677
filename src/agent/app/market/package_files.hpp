// Which files of an expert or plug-in package are taken over, and under which relative path: the
// entries below the package root, without the root itself and the market's own metadata file at the
// package top ("meta.json", and for plug-ins also "config.json", the settings view written at
// install time). Deeper files of those names stay.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::app {

// A package's entries: full path inside the archive ("/"-separated) to the file's bytes, in path
// order.
using PackageEntries = std::map<std::string, std::string>;
// (relative path, bytes)
using PackageFile = std::pair<std::string, std::string>;

enum class PackageKind { Expert, Plugin };

// The path relative to `root` (empty, or ending in "/"), or none when the path is not below it or is
// one of the dropped names.
std::optional<std::string> package_relative_name(std::string_view path, std::string_view root,
                                                 PackageKind kind = PackageKind::Expert);

// The kept files in path order.
std::vector<PackageFile> expert_package_files(PackageEntries entries, std::string_view root);
std::vector<PackageFile> plugin_package_files(PackageEntries entries, std::string_view root);

}  // namespace agent::app
