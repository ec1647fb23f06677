/*
 * Finds the folder of a read package that holds its manifest and sorts the package's contents
 * relative to that folder. A manifest at the top settles the root at once; otherwise the nested
 * candidates are gathered and exactly one must remain. The resulting prefix then drives the
 * metadata lookup, the text files and the list of skipped files, so it has to be fixed before any
 * of them.
 */
#include "agent/app/market/package_bundle.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "base/json_reader.hpp"

namespace agent::app::package_bundle_detail {

constexpr std::string_view kExpertManifest = "zel-expert/expert.json";
constexpr std::array<std::string_view, 2> kPluginManifests = {"zel-plugin/plugin.json",
                                                              ".claude-plugin/plugin.json"};

// The folders (without the trailing '/') that hold one of `manifests` below the top level.
std::vector<std::string> nested_candidates(const std::map<std::string, std::string>& texts,
                                           std::span<const std::string_view> manifests) {
  // "demo/zel-expert/expert.json" gives "demo". The character before the manifest must be a slash,
  // which rejects "demo/my-zel-expert/expert.json", and the strict size test rules out an empty
  // folder name.
  std::vector<std::string> candidates;
  for (const auto& [key, text] : texts) {
    for (std::string_view manifest : manifests) {
      const std::size_t suffix = manifest.size() + 1;
      if (key.size() > suffix && key.ends_with(manifest) && key[key.size() - suffix] == '/') {
        candidates.push_back(key.substr(0, key.size() - suffix));
      }
    }
  }
  // A plug-in folder with both manifests is found twice and must count once, or it would be
  // refused as ambiguous. unique drops only adjacent repeats, hence the sort.
  std::ranges::sort(candidates);
  const auto repeats = std::ranges::unique(candidates);
  candidates.erase(repeats.begin(), repeats.end());
  return candidates;
}

}  // namespace agent::app::package_bundle_detail

namespace agent::app {

namespace pbd = package_bundle_detail;

std::expected<PackageBundle, std::string> locate_package_bundle(const PackageContents& contents,
                                                                PackageKind kind) {
  const bool expert = kind == PackageKind::Expert;
  const std::span<const std::string_view> manifests =
      expert ? std::span<const std::string_view>(&pbd::kExpertManifest, 1) : std::span(pbd::kPluginManifests);

  PackageBundle bundle;
  // With a manifest here the prefix stays empty and nested manifests are not searched for, so they
  // cannot make the package ambiguous.
  const bool at_top = std::ranges::any_of(
      manifests, [&](std::string_view manifest) { return contents.texts.contains(std::string(manifest)); });
  if (!at_top) {
    const auto candidates = pbd::nested_candidates(contents.texts, manifests);
    if (candidates.empty()) {
      return std::unexpected(expert
                                 ? "不是专家包：根目录与一层子目录里都没有包清单 zel-expert/expert.json"
                                 : "不是插件包：根目录与一层子目录里都没有插件清单 zel-plugin/plugin.json");
    }
    if (candidates.size() > 1) {
      return std::unexpected(
          expert ? "包里发现多个专家清单，无法确定要导入哪一个——请解压后只保留一个包再导入"
                 : "包里发现多个插件清单，无法确定要安装哪一个——请解压后只保留一个插件再导入");
    }
    // The trailing slash lets file names be appended directly, as in "demo/" + "meta.json".
    bundle.prefix = candidates.front() + "/";
  }

  if (const auto meta = contents.texts.find(bundle.prefix + "meta.json"); meta != contents.texts.end()) {
    // Metadata that does not parse is dropped and the package is still accepted.
    if (auto parsed = base::parse_json_text(meta->second, base::decode_json_value))
      bundle.meta = std::move(*parsed);
  }
  auto kept = expert ? expert_package_files(contents.texts, bundle.prefix)
                     : plugin_package_files(contents.texts, bundle.prefix);
  for (auto& [relative, text] : kept) bundle.files.emplace(std::move(relative), std::move(text));
  // Of the other files only the metadata's name is dropped, whatever the kind.
  for (const std::string& path : contents.others) {
    if (auto relative = package_relative_name(path, bundle.prefix, PackageKind::Expert))
      bundle.skipped.push_back(std::move(*relative));
  }
  return bundle;
}

}  // namespace agent::app
