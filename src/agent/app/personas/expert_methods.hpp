// The workbench's expert requests that act on user-level experts: read and list, save, remove,
// duplicate, export and import. The registry does the file work; these add the checks, the naming of
// copies, the reply data and the refresh of the agents that teams contribute. Each answers the reply's
// data or an AppError; every one fails with bad_request "专家注册表未启用" when the application was
// assembled without an expert registry. They block and hold no lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_registry.hpp"

namespace agent::app {

// What the expert requests use of the rest of the application; every member may be empty.
struct ExpertServices {
  std::shared_ptr<ExpertRegistry> registry;
  // The market from which the item ("expert", id) was installed; empty without a market.
  std::function<std::optional<std::string>(std::string_view type, std::string_view id)> market_install_info;
  // The names of the installed plug-ins, enabled or not; empty without a market.
  std::function<std::vector<std::string>()> installed_plugin_names;
  // Recomputes the runtime agents contributed by teams; runs after each successful change.
  std::function<void()> team_registry_refresh;
  // The experts of the registered workspaces, the "workspaces" member of list_experts.
  std::function<Json()> workspace_expert_listing;
};

class ExpertMethods {
 public:
  explicit ExpertMethods(ExpertServices services) : services_(std::move(services)) {}

  // The user-level entry of that id with its market; not_found "专家 '<id>'" (workspaces are not
  // searched).
  AppResult<Json> get_expert(std::string_view id) const;
  // {"experts": user-level entries with their markets, "workspaces": the workspace listing or []}.
  AppResult<Json> list_experts() const;
  // {"saved": id}; replaces a stored expert of the same id.
  AppResult<Json> save_expert(const ExpertProfile& profile) const;
  // {"deleted": id, "skills": the removed expert's skills}.
  AppResult<Json> remove_expert(std::string_view id) const;
  // {"saved": the copy's id}: "<id>-copy", then "-" appended while that id is taken; the copy is
  // named "<name>（副本）" with author "我" and version "1.0.0".
  AppResult<Json> duplicate_expert(std::string_view id) const;
  // The expert's package.
  AppResult<Json> export_expert(std::string_view id) const;
  // {"imported": id, "notes": [one note per plug-in the expert needs that is not installed]}.
  AppResult<Json> import_expert(const Json& bundle, bool overwrite) const;

  // The user-level expert; none when there is none or no registry.
  AppResult<std::optional<ExpertProfile>> find_user_expert(std::string_view id) const;

 private:
  AppResult<const ExpertRegistry*> registry_or_err() const;
  void add_market(Json& object, std::string_view id) const;
  void refresh_teams() const;

  ExpertServices services_;
};

}  // namespace agent::app
