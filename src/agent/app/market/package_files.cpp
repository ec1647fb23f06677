/*
 * Filters a package's entries down to the files taken over and renames each to its path below the
 * root. The expert and plug-in lists share one loop and differ only in the package kind they hand
 * to the name rule.
 */
#include "agent/app/market/package_files.hpp"

namespace agent::app::package_files_detail {

std::vector<PackageFile> kept_files(PackageEntries entries, std::string_view root, PackageKind kind) {
  std::vector<PackageFile> out;
  for (auto& [path, bytes] : entries) {
    // The key of a map is const, so the path is built anew, while the bytes are moved out of the
    // by-value map.
    if (auto relative = package_relative_name(path, root, kind))
      out.emplace_back(std::move(*relative), std::move(bytes));
  }
  return out;
}

}  // namespace agent::app::package_files_detail

namespace agent::app {

std::optional<std::string> package_relative_name(std::string_view path, std::string_view root,
                                                 PackageKind kind) {
  // A plain prefix test that relies on the root ending in "/": a root "pkg" would also match
  // "pkg2/a.md".
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view rest = path.substr(root.size());
  // With root "p/", "p/meta.json" is dropped but "p/sub/meta.json" is kept as "sub/meta.json".
  if (rest.empty() || rest == "meta.json") return std::nullopt;
  if (kind == PackageKind::Plugin && rest == "config.json") return std::nullopt;
  return std::string(rest);
}

std::vector<PackageFile> expert_package_files(PackageEntries entries, std::string_view root) {
  return package_files_detail::kept_files(std::move(entries), root, PackageKind::Expert);
}

std::vector<PackageFile> plugin_package_files(PackageEntries entries, std::string_view root) {
  return package_files_detail::kept_files(std::move(entries), root, PackageKind::Plugin);
}

}  // namespace agent::app
