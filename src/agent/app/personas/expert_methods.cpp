/*
 * Serves requests on user-level experts by combining the registry's file operations with optional
 * hooks from ExpertServices. Each request first obtains the registry or fails, then does its work,
 * and the ones that change experts call the team refresh only after success. Listing additionally
 * joins user and workspace rows to mark shadowed ids. The class changes none of its own members;
 * what changes is on disk and in whatever the hooks reach.
 */
#include "agent/app/personas/expert_methods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_package.hpp"

namespace agent::app::expert_methods_detail {

constexpr std::string_view kCopySuffix = "-copy";

AppError not_found(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "专家 '" + std::string(id) + "'"};
}

// A workspace's expert shadows the user's of the same id in that workspace's sessions: the user's
// row names the workspaces (`shadowed_by`, their names), each workspace row says it (`shadows`).
void mark_shadowing(Json& experts, Json& workspaces) {
  if (!workspaces.is_array()) return;
  for (Json& group : workspaces) {
    // The listing comes from a hook, so its shape is tested here; a group or entry of another form
    // is passed over and stays in the reply unmarked.
    if (!group.is_object() || !group.contains("entries") || !group["entries"].is_array()) continue;
    for (Json& entry : group["entries"]) {
      if (!entry.is_object() || !entry.contains("id")) continue;
      for (Json& row : experts) {
        if (row["id"] != entry["id"]) continue;
        entry["shadows"] = "user";
        if (!row.contains("shadowed_by")) row["shadowed_by"] = Json::array();
        // The path stands in for a group without a name, and an empty text when it has neither.
        row["shadowed_by"].push_back(group.value("name", group.value("path", "")));
      }
    }
  }
}

}  // namespace agent::app::expert_methods_detail

namespace agent::app {

// The pointer is borrowed from the shared_ptr in services_ and stays valid only as long as that
// holds the registry.
AppResult<const ExpertRegistry*> ExpertMethods::registry_or_err() const {
  if (!services_.registry) return std::unexpected(AppError{AppErrorKind::BadRequest, "专家注册表未启用"});
  return services_.registry.get();
}

// Without a hook or a known market the "market" key is left out, not set to null.
void ExpertMethods::add_market(Json& object, std::string_view id) const {
  if (!services_.market_install_info) return;
  if (auto market = services_.market_install_info("expert", id)) object["market"] = std::move(*market);
}

void ExpertMethods::refresh_teams() const {
  if (services_.team_registry_refresh) services_.team_registry_refresh();
}

AppResult<Json> ExpertMethods::get_expert(std::string_view id) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Goes through the same listing as list_experts, so one expert is serialized from the same kind
  // of entry in both replies.
  for (const auto& entry : list_local_experts(**registry)) {
    if (entry.profile.id != id) continue;
    Json out = serialize_expert_entry(entry);
    add_market(out, id);
    return out;
  }
  return std::unexpected(expert_methods_detail::not_found(id));
}

AppResult<Json> ExpertMethods::list_experts() const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  Json experts = Json::array();
  for (const auto& entry : list_local_experts(**registry)) {
    Json row = serialize_expert_entry(entry);
    add_market(row, entry.profile.id);
    experts.push_back(std::move(row));
  }
  Json out = Json::object();
  Json workspaces = services_.workspace_expert_listing ? services_.workspace_expert_listing() : Json::array();
  // Must run before the two moves below, since it edits both arrays and afterwards they are empty
  // shells.
  expert_methods_detail::mark_shadowing(experts, workspaces);
  out["experts"] = std::move(experts);
  out["workspaces"] = std::move(workspaces);
  return out;
}

AppResult<Json> ExpertMethods::save_expert(const ExpertProfile& profile) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (auto saved = save_expert_bundle(**registry, std::nullopt, profile); !saved)
    return std::unexpected(std::move(saved.error()));
  refresh_teams();
  return Json{{"saved", profile.id}};
}

AppResult<Json> ExpertMethods::remove_expert(std::string_view id) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto skills = remove_expert_default(**registry, id);
  if (!skills) return std::unexpected(std::move(skills.error()));
  refresh_teams();
  Json out = Json::object();
  out["deleted"] = id;
  out["skills"] = std::move(*skills);
  return out;
}

// The registry is checked first because find_user_expert answers "none" without one, which would
// turn a disabled registry into a not-found reply.
AppResult<Json> ExpertMethods::duplicate_expert(std::string_view id) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto source = find_user_expert(id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(expert_methods_detail::not_found(id));

  std::string candidate = std::string(id) + std::string(expert_methods_detail::kCopySuffix);
  // Each round makes the candidate one character longer: for "writer" it tries "writer-copy", then
  // "writer-copy-", then "writer-copy--", until one is free.
  while (true) {
    auto taken = get_user_expert(**registry, candidate);
    if (!taken || !*taken) break;  // a lookup error leaves the candidate to the save's own check
    candidate += '-';
  }
  // The first dereference opens the result, the second the optional inside it; both were tested
  // above. All fields not reassigned below carry over, the prompt included.
  ExpertProfile copy = std::move(**source);
  copy.id = candidate;
  copy.name += "（副本）";
  copy.author = "我";
  copy.version = "1.0.0";
  if (auto saved = save_expert_bundle(**registry, std::nullopt, copy); !saved)
    return std::unexpected(std::move(saved.error()));
  refresh_teams();
  return Json{{"saved", candidate}};
}

AppResult<Json> ExpertMethods::export_expert(std::string_view id) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  return export_expert_bundle(**registry, id);
}

AppResult<Json> ExpertMethods::import_expert(const Json& bundle, bool overwrite) const {
  auto registry = registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto imported = import_expert_bundle(**registry, bundle, overwrite);
  if (!imported) return std::unexpected(std::move(imported.error()));
  refresh_teams();

  // The expert is read back from the registry so that the notes rest on what was stored. If that
  // lookup fails the import still succeeds, just without plug-in notes.
  std::vector<std::string> notes = std::move(imported->notes);
  if (auto found = get_user_expert(**registry, imported->id); found && *found) {
    const std::vector<std::string> installed =
        services_.installed_plugin_names ? services_.installed_plugin_names() : std::vector<std::string>();
    // With plug-ins a and b required and only a installed, one note for b is added. Without the
    // hook the installed list is empty, so each required plug-in gets a note.
    for (const auto& plugin : (*found)->plugins) {
      if (std::ranges::find(installed, plugin) == installed.end())
        notes.push_back("依赖插件「" + plugin + "」未安装，召唤后显示缺口");
    }
  }
  Json out = Json::object();
  out["imported"] = imported->id;
  out["notes"] = std::move(notes);
  return out;
}

AppResult<std::optional<ExpertProfile>> ExpertMethods::find_user_expert(std::string_view id) const {
  if (!services_.registry) return std::optional<ExpertProfile>();
  return get_user_expert(*services_.registry, id);
}

}  // namespace agent::app
