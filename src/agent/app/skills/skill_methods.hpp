// The five skill methods behind the workbench's skill settings, the scope root that a request
// concerns, and the skills step of the workspace scope refresh. The methods hold no skill logic:
// they pick the workspace, call the registry and shape its answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/skills/skills_hub.hpp"

namespace agent::app {

// What decides the workspace of a request, as the caller found it: the request's `ws_root`, the
// root of the session's workspace (none when the lookup failed or found nothing) and the path of
// the registry's current workspace.
struct ScopeInputs {
  std::optional<std::string> ws_root;
  std::optional<std::filesystem::path> session_root;
  std::optional<std::filesystem::path> current_root;
};

// `ws_root` when it is not blank, else the session's root, else the current workspace's.
std::optional<std::filesystem::path> request_scope_root(const ScopeInputs& scope);

using MethodResult = std::expected<base::Json, AppError>;

class SkillMethods {
 public:
  explicit SkillMethods(std::shared_ptr<SkillsHub> hub) : hub_(std::move(hub)) {}

  MethodResult list_skill_details(const ScopeInputs& scope) const;  // {"skills": [...]}
  MethodResult set_skill_enabled(std::string_view source, std::string_view name, bool enabled,
                                 const ScopeInputs& scope) const;                   // {"ok": true}
  MethodResult enable_all_workspace_skills(const ScopeInputs& scope) const;         // {"count": n}
  MethodResult delete_skill(std::string_view source, std::string_view name) const;  // {"ok": true}
  MethodResult reload_skills(const ScopeInputs& scope) const;                       // {"count": n}

 private:
  const std::shared_ptr<SkillsHub> hub_;  // none when the application has no skills hub
};

// One registered workspace directory and the extra skill roots it brings: the skill directories
// of its enabled workspace plug-ins and of the experts stored in its `.agents/experts`.
struct WorkspaceSkillRoots {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> extra_roots;
};

// The skills step of the workspace scope refresh: the directories with at least one extra root,
// keyed by their canonical path, replace the registry's extra workspace roots; then it rescans.
void ws_scope_skill_step(SkillsHub& hub, const std::vector<WorkspaceSkillRoots>& dirs);

}  // namespace agent::app
