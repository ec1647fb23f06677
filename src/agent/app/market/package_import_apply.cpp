/*
 * Imports a package in one pass: read it, compare its digest with the expected one if given,
 * install it and build the reply. The digest comparison must stay ahead of the install calls,
 * because a mismatch has to end the import before they run.
 */
#include "agent/app/market/package_import_apply.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/market_listing.hpp"
#include "agent/app/market/package_import.hpp"

namespace agent::app {

std::expected<base::Json, std::string> import_expert_apply(
    const Market& market, const std::filesystem::path& path, const InstallInputs& inputs,
    const std::vector<MarketEntry>& index, const std::optional<std::string>& expected_digest) {
  auto package = read_expert_package(path);
  if (!package) return std::unexpected(std::move(package.error()));
  const MarketEntry& entry = package->entry;
  // What installs is what the preview showed: the package and the market entries it brings.
  if (expected_digest && market_entry_digest(market, entry, index) != *expected_digest)
    return std::unexpected(std::string(
        "专家包或它依赖的市场连接器在你预览之后有了变化，未导入；请重新预览，看清它要运行的内容后再导入"));
  // The bundle goes in before its dependencies, so a failure here returns without touching any
  // connector.
  if (auto installed = install_expert_entry(market, entry, inputs); !installed)
    return std::unexpected(std::move(installed.error()));
  // What became of the dependencies is reported in "refs" alone; "ok" speaks for the bundle
  // itself.
  base::Json refs = install_entry_dependencies(market, entry, inputs, index);
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["type"] = package->bundle_type;
  reply["name"] = entry.name;
  reply["version"] = entry.version;
  reply["display_name"] = entry.display_name;
  reply["refs"] = std::move(refs);
  return reply;
}

std::expected<base::Json, std::string> import_plugin_apply(const Market& market,
                                                           const std::filesystem::path& path,
                                                           const InstallInputs& inputs,
                                                           const std::optional<std::string>& expected_digest) {
  // The digest below is taken against an empty index, just as import_plugin_preview_build does;
  // with different indexes the two digests might not be comparable.
  auto package = read_plugin_package(path);
  if (!package) return std::unexpected(std::move(package.error()));
  // What installs is what the preview showed: its hooks, connectors, sub-agents and skills.
  if (expected_digest && market_entry_digest(market, package->entry, {}) != *expected_digest)
    return std::unexpected(std::string(
        "插件包在你预览之后有了变化，未导入；请重新预览，看清它要运行的内容后再导入"));
  auto reply = install_plugin_entry(market, package->entry, inputs, {}, path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An install can return a reply that is not "ok", which is passed on untouched. The object test
  // guards value(), which throws on other JSON types.
  if (reply->is_object() && reply->value("ok", base::Json()) == base::Json(true))
    (*reply)["display_name"] = package->entry.display_name;
  return reply;
}

}  // namespace agent::app
