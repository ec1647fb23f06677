/*
 * Finds, lists, checks and removes expert bundles on disk. Operations that take an id check it
 * before joining it to a path, then read the bundle and validate its profile. Lookups turn a
 * broken bundle into an error, while listings keep it as a row with the reason. The workspace
 * roots are the only state changed after construction; they sit behind a reader-writer lock, and
 * the lookups here take their workspace root as an argument instead of reading that list.
 */
#include "agent/app/personas/expert_registry.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app::expert_registry_detail {

// The hyphen belongs to the prefix: "subtask-1" is refused, "subtask" is not.
constexpr std::string_view kReservedPrefix = "subtask-";

AppError invalid_id(std::string_view id) {
  return AppError{AppErrorKind::BadRequest, "专家 id「" + std::string(id) + "」非法"};
}

AppError not_found(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "专家 '" + std::string(id) + "'"};
}

// The error_code overload does not throw for a file system error, so a path that cannot be
// examined counts as no directory.
bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A directory name may hold any bytes, but these names become ids in JSON text, which must be
// UTF-8.
std::string name_text(const std::filesystem::path& name) {
  return base::lossy_utf8(base::as_bytes(std::string_view(name.native())));
}

// Reads and checks `<parent>/<id>`: the profile, or the reason it cannot be used.
std::expected<ExpertProfile, std::string> read_checked(const std::filesystem::path& parent,
                                                       std::string_view id) {
  auto profile = read_expert_bundle_dir(parent, id);
  if (!profile) return profile;
  if (auto refused = validate_expert_profile(*profile)) return std::unexpected(std::move(*refused));
  return profile;
}

// Success here always holds a profile. "No such expert" is decided by the callers, which test for
// the directory first, so a bundle that fails to read at this point is an error and not an empty
// result.
AppResult<std::optional<ExpertProfile>> lookup_in(const std::filesystem::path& parent, std::string_view id) {
  auto profile = read_checked(parent, id);
  if (!profile)
    return std::unexpected(
        AppError{AppErrorKind::Agent, "专家档案「" + std::string(id) + "」无效：" + profile.error()});
  return std::optional<ExpertProfile>(std::move(*profile));
}

std::vector<ExpertEntry> list_in(const std::filesystem::path& parent) {
  std::vector<ExpertEntry> entries;
  for (auto& name : sorted_subdir_names(parent)) {
    ExpertEntry entry;
    entry.source = "local";
    if (auto profile = read_expert_bundle_dir(parent, name)) {
      entry.profile = std::move(*profile);
      // A profile that reads but breaks a rule keeps its own fields, so the row can still show its
      // name beside the reason.
      entry.invalid = validate_expert_profile(entry.profile);
    } else {
      entry.profile.id = std::move(name);
      entry.invalid = std::move(profile.error());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace agent::app::expert_registry_detail

namespace agent::app {

void ExpertRegistry::set_ws_roots(std::vector<RegisteredWorkspaceRoot> roots) {
  std::unique_lock lock(ws_roots_lock_);
  ws_roots_ = std::move(roots);
}

std::vector<RegisteredWorkspaceRoot> ExpertRegistry::ws_roots() const {
  std::shared_lock lock(ws_roots_lock_);
  // Returns a copy made under the shared lock; a reference would be read after the lock is
  // released, while set_ws_roots may be replacing the list.
  return ws_roots_;
}

// An accepted id is also usable as one directory name: with no dot, slash or backslash allowed,
// neither ".." nor a nested path can pass. The empty check must stay ahead of the access to id[0].
bool is_valid_expert_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxExpertIdBytes) return false;
  if (id.starts_with(expert_registry_detail::kReservedPrefix)) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  const bool allowed = std::ranges::all_of(
      id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
  // Needed besides the character rule: "con" passes every test above and is still a Windows device
  // name.
  return allowed && !windows_reserved_name(id);
}

std::optional<std::string> validate_expert_profile(const ExpertProfile& profile) {
  if (!is_valid_expert_id(profile.id))
    return "id「" + profile.id + "」无效：小写字母开头，仅小写字母/数字/-/_，≤48 字符，且不用 Windows 保留名";
  if (base::trim_unicode_space(profile.name).empty()) return std::string("名称不能为空");
  if (base::trim_unicode_space(profile.prompt).empty()) return std::string("人设提示词不能为空");
  // The limit counts UTF-8 bytes, not characters, and includes surrounding blanks. A prompt of
  // 10922 three-byte Chinese characters takes 32766 bytes and passes; one more makes 32769 and is
  // refused.
  if (profile.prompt.size() > kMaxExpertPromptBytes) return std::string("人设提示词超过 32KB 上限");
  if (std::ranges::any_of(profile.plugins,
                          [](const std::string& name) { return base::trim_unicode_space(name).empty(); }))
    return std::string("依赖插件名不能为空");
  return std::nullopt;
}

std::filesystem::path workspace_experts_dir(const std::filesystem::path& workspace_root) {
  return workspace_root / ".agents" / "experts";
}

AppResult<std::optional<ExpertProfile>> get_user_expert(const ExpertRegistry& registry, std::string_view id) {
  using namespace expert_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_id(id));
  if (!is_dir(registry.root() / std::string(id))) return std::optional<ExpertProfile>();
  return lookup_in(registry.root(), id);
}

AppResult<std::optional<ExpertProfile>> expert_ws_lookup(const ExpertRegistry& registry,
                                                         const std::filesystem::path& workspace_root,
                                                         std::string_view id) {
  using namespace expert_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_id(id));
  const auto parent = workspace_experts_dir(workspace_root);
  // Only the existence of the directory decides. Once the workspace has one, its result is final,
  // so a broken workspace bundle is reported instead of being hidden by a user-level expert with
  // the same id.
  if (is_dir(parent / std::string(id))) return lookup_in(parent, id);
  return get_user_expert(registry, id);
}

std::vector<std::string> sorted_subdir_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  // When increment fails the iterator becomes the end iterator, so the loop stops and the names
  // gathered so far are kept.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be determined is just skipped.
    std::error_code kind;
    if (it->is_directory(kind) && !kind)
      names.push_back(expert_registry_detail::name_text(it->path().filename()));
  }
  // Directory iteration has no specified order; sorting makes listings repeatable. Byte order puts
  // "b10" before "b9".
  std::ranges::sort(names);
  return names;
}

std::vector<ExpertEntry> list_local_experts(const ExpertRegistry& registry) {
  return expert_registry_detail::list_in(registry.root());
}

std::vector<ExpertEntry> list_workspace_experts(const std::filesystem::path& workspace_root) {
  return expert_registry_detail::list_in(workspace_experts_dir(workspace_root));
}

std::vector<ExpertSkillRoot> expert_skill_roots(std::vector<std::string> ids,
                                                const std::filesystem::path& experts_dir) {
  std::vector<ExpertSkillRoot> roots;
  for (auto& id : ids) {
    // Built before `id` is moved into the result, since the path needs the id's text.
    auto skills = experts_dir / id / "skills";
    if (expert_registry_detail::is_dir(skills))
      roots.push_back(ExpertSkillRoot{std::move(id), std::move(skills)});
  }
  return roots;
}

std::vector<ExpertSkillRoot> list_ws_expert_skill_dirs(const std::filesystem::path& workspace_root) {
  const auto parent = workspace_experts_dir(workspace_root);
  return expert_skill_roots(sorted_subdir_names(parent), parent);
}

void set_expert_ws_roots(ExpertRegistry& registry, std::vector<RegisteredWorkspaceRoot> roots) {
  registry.set_ws_roots(std::move(roots));
}

AppResult<std::vector<std::string>> remove_expert_in_root(
    const ExpertRegistry& registry, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view id) {
  using namespace expert_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_id(id));
  std::vector<std::string> skills;
  std::filesystem::path target;
  if (workspace_root) {
    const auto parent = workspace_experts_dir(*workspace_root);
    target = parent / std::string(id);
    // The read error is dropped on purpose of removal: a workspace bundle that does not read still
    // goes on to be removed, with `skills` left empty.
    if (auto profile = read_checked(parent, id)) skills = std::move(profile->skills);
  } else {
    target = registry.root() / std::string(id);
    // The skills have to be collected before the directory goes. A lookup error ends the removal
    // here, whereas an empty result goes on to remove_bundle_dir, which is handed the not_found
    // error to answer with.
    auto found = get_user_expert(registry, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) skills = std::move((*found)->skills);
  }
  if (auto removed = remove_bundle_dir(target, not_found(id)); !removed)
    return std::unexpected(std::move(removed.error()));
  return skills;
}

AppResult<std::vector<std::string>> remove_expert_default(const ExpertRegistry& registry,
                                                          std::string_view id) {
  return remove_expert_in_root(registry, std::nullopt, id);
}

Json serialize_expert_entry(const ExpertEntry& entry) {
  Json out = serialize_expert_profile(entry.profile);
  out["source"] = entry.source;
  // The key is left out, not written as null, for a usable expert, so its presence alone marks a
  // broken one.
  if (entry.invalid) out["invalid"] = *entry.invalid;
  return out;
}

}  // namespace agent::app
