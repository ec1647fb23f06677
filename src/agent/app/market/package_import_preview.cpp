/*
 * Builds the JSON shown before an import: the package is read, whatever is installed under its
 * name is looked up, and the entry's texts, summary, skipped files and digest are gathered into
 * one object. Experts and teams are looked up in their registries, plug-ins in the installed
 * records. The digest is the value the apply functions compare with, so both sides must compute it
 * from the same entry and index.
 */
#include "agent/app/market/package_import_preview.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_listing.hpp"
#include "agent/app/market/market_summary.hpp"
#include "agent/app/market/package_import.hpp"
#include "agent/app/personas/expert_profile.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_profile.hpp"
#include "agent/app/personas/team_registry.hpp"

namespace agent::app::package_import_preview_detail {

using base::Json;

Json text_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list show as [] and not as null.
  Json array = Json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

// "name", "version", "display_name", "description", "icon", "author" and "tags" of the entry.
void add_entry_texts(Json& preview, const MarketEntry& entry) {
  preview["name"] = entry.name;
  preview["version"] = entry.version;
  preview["display_name"] = entry.display_name;
  preview["description"] = entry.description;
  preview["icon"] = entry.icon;
  preview["author"] = entry.author;
  preview["tags"] = text_array(entry.tags);
}

// {"id","version"} of a stored profile's JSON form, each null when the form has none.
Json installed_of(const Json& profile) {
  Json installed = Json::object();
  // The contains() test is needed because at() throws on a missing key.
  installed["id"] = profile.contains("id") ? profile.at("id") : Json();
  installed["version"] = profile.contains("version") ? profile.at("version") : Json();
  return installed;
}

// The profile of the same id already installed here; a lookup that fails counts as none.
std::expected<Json, std::string> installed_profile(const Market& market, const ImportedPackage& package) {
  // The bundle type picks the registry: "team" asks the teams, any other value the experts. A
  // registry that is not attached is an error, whereas a profile that is not found is a plain
  // null.
  if (package.bundle_type == "team") {
    const auto teams = market.teams();
    if (!teams) return std::unexpected("专家团功能未就绪，请重启应用");
    const auto found = team_bundle_profile(*teams, package.entry.name);
    // The outer test catches a failed lookup, the inner one a lookup that found nothing; the
    // preview shows both as not installed.
    if (!found || !*found) return Json();
    return installed_of(serialize_team_profile(**found));
  }
  const auto experts = market.experts();
  if (!experts) return std::unexpected("专家功能未就绪，请重启应用");
  const auto found = get_user_expert(*experts, package.entry.name);
  if (!found || !*found) return Json();
  return installed_of(serialize_expert_profile(**found));
}

}  // namespace agent::app::package_import_preview_detail

namespace agent::app {

namespace pkg_preview_d = package_import_preview_detail;

std::expected<base::Json, std::string> import_expert_preview_build(const Market& market,
                                                                   const std::filesystem::path& path,
                                                                   const std::vector<MarketEntry>& index) {
  auto package = read_expert_package(path);
  if (!package) return std::unexpected(std::move(package.error()));
  // Looked up before anything is built, so a missing registry fails the preview early.
  auto installed = pkg_preview_d::installed_profile(market, *package);
  if (!installed) return std::unexpected(std::move(installed.error()));

  const MarketEntry& entry = package->entry;
  base::Json preview = base::Json::object();
  // This stays "expert" for a team too; "bundle_type" holds the difference.
  preview["type"] = "expert";
  preview["bundle_type"] = package->bundle_type;
  pkg_preview_d::add_entry_texts(preview, entry);
  preview["payload"] = market_entry_summary(market, entry);
  preview["installed"] = std::move(*installed);
  preview["skipped"] = pkg_preview_d::text_array(package->skipped);
  // Has to follow the "payload" assignment, since the connector rows it completes are in there.
  add_dependency_runs(market, preview, index);
  preview["digest"] = market_entry_digest(market, entry, index);
  return preview;
}

std::expected<base::Json, std::string> import_plugin_preview_build(const Market& market,
                                                                   const std::filesystem::path& path) {
  auto package = read_plugin_package(path);
  if (!package) return std::unexpected(std::move(package.error()));
  const MarketEntry& entry = package->entry;
  // Stays null when no record has this name.
  base::Json installed;
  if (auto record = find_installed_plugin(load_installed_records(market), entry.name)) {
    installed = base::Json::object();
    installed["version"] = record->version;
    installed["market"] = record->market;
    // The record is found by name, so it may come from another market; a record of market "local"
    // gives true here, any other false.
    installed["same_market"] = record->market == "local";
  }

  base::Json preview = base::Json::object();
  preview["type"] = "plugin";
  pkg_preview_d::add_entry_texts(preview, entry);
  preview["category"] = entry.category;
  preview["payload"] = market_entry_summary(market, entry);
  preview["installed"] = std::move(installed);
  preview["skipped"] = pkg_preview_d::text_array(package->skipped);
  // The empty index matches the one import_plugin_apply uses for its comparison.
  preview["digest"] = market_entry_digest(market, entry, {});
  return preview;
}

}  // namespace agent::app
