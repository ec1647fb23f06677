/*
 * Answers the skill settings requests by checking the hub and the source, settling the scope and
 * handing the work to the hub. Each method returns an error first when there is no hub, so the
 * lines after that check may dereference it. Failure texts from the hub become BadRequest errors,
 * and successes become small JSON objects.
 */
#include "agent/app/skills/skill_methods.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace skill_methods_detail {

std::unexpected<AppError> bad_request(std::string text) {
  return std::unexpected(AppError{AppErrorKind::BadRequest, std::move(text)});
}

std::unexpected<AppError> not_ready() { return bad_request("技能功能未就绪，请重启应用"); }

}  // namespace skill_methods_detail

std::optional<std::filesystem::path> request_scope_root(const ScopeInputs& scope) {
  // A ws_root made only of spaces counts as absent and falls through to the session root, and an
  // empty session root falls through to the current one. The result may still be none.
  if (scope.ws_root && !base::trim_unicode_space(*scope.ws_root).empty())
    return std::filesystem::path(*scope.ws_root);
  if (scope.session_root && !scope.session_root->empty()) return scope.session_root;
  return scope.current_root;
}

MethodResult SkillMethods::list_skill_details(const ScopeInputs& scope) const {
  if (!hub_) return skill_methods_detail::not_ready();
  return base::Json{{"skills", hub_->skill_list_json(request_scope_root(scope))}};
}

MethodResult SkillMethods::set_skill_enabled(std::string_view source, std::string_view name, bool enabled,
                                             const ScopeInputs& scope) const {
  namespace smd = skill_methods_detail;
  if (!hub_) return smd::not_ready();
  // User is the value left for "user"; the chain below changes it for "workspace" and returns for
  // everything else.
  SkillSource kind = SkillSource::User;
  if (source == "workspace") {
    kind = SkillSource::Workspace;
  } else if (source == "expert") {
    return smd::bad_request("专家自带技能随专家整体管理，更新或卸载专家时一并处理");
  } else if (source != "user") {
    return smd::bad_request("未知的技能来源：" + std::string(source));
  }
  if (auto done = hub_->set_skill_enabled(kind, name, request_scope_root(scope), enabled); !done)
    return smd::bad_request(std::move(done.error()));
  return base::Json{{"ok", true}};
}

MethodResult SkillMethods::enable_all_workspace_skills(const ScopeInputs& scope) const {
  namespace smd = skill_methods_detail;
  if (!hub_) return smd::not_ready();
  auto count = hub_->enable_all_workspace_skills(request_scope_root(scope));
  if (!count) return smd::bad_request(std::move(count.error()));
  return base::Json{{"count", *count}};
}

MethodResult SkillMethods::delete_skill(std::string_view source, std::string_view name) const {
  namespace smd = skill_methods_detail;
  if (!hub_) return smd::not_ready();
  if (source != "user") return smd::bad_request("仅用户级技能可删除；工作空间技能请到所在目录删除");
  if (auto done = hub_->delete_user_skill(name); !done) return smd::bad_request(std::move(done.error()));
  return base::Json{{"ok", true}};
}

MethodResult SkillMethods::reload_skills(const ScopeInputs& scope) const {
  if (!hub_) return skill_methods_detail::not_ready();
  (void)hub_->reload_skills();
  // Counts the rows listed for this scope after the rescan; the result of reload_skills itself is
  // dropped.
  return base::Json{{"count", hub_->skill_list_json(request_scope_root(scope)).size()}};
}

void ws_scope_skill_step(SkillsHub& hub, const std::vector<WorkspaceSkillRoots>& dirs) {
  std::map<std::string, std::vector<std::filesystem::path>> extra;
  // Assignment, not merging: if two entries share a canonical path, the later one's roots replace
  // the earlier one's.
  for (const auto& dir : dirs)
    if (!dir.extra_roots.empty()) extra[canonical_path_string(dir.dir)] = dir.extra_roots;
  // The new roots must be in place before the rescan, or it would still work from the previous
  // ones.
  hub.set_extra_workspace_skill_roots(std::move(extra));
  (void)hub.reload_skills();
}

}  // namespace agent::app
