// The experts of the agent application: bundle directories named after the expert's id, kept at
// user level under `<data>/experts/<id>/` and in registered workspaces under
// `<workspace>/.agents/experts/<id>/`. Nothing is cached: every lookup, listing and removal goes to
// the file system, so a bundle edited or removed by hand is seen at the next call. Operations block;
// callers on the runtime reach them through a blocking worker.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_profile.hpp"

namespace agent::app {

inline constexpr std::size_t kMaxExpertIdBytes = 48;
inline constexpr std::size_t kMaxExpertPromptBytes = 32768;

// A registered workspace as the persona registries see it: its canonical root text and its root.
struct RegisteredWorkspaceRoot {
  std::string canonical;
  std::filesystem::path root;
  bool operator==(const RegisteredWorkspaceRoot&) const = default;
};

// One row of a listing; `invalid` says why the expert cannot be used.
struct ExpertEntry {
  ExpertProfile profile;
  std::string source;
  std::optional<std::string> invalid;
  bool operator==(const ExpertEntry&) const = default;
};

// The skills directory that a workspace expert carries.
struct ExpertSkillRoot {
  std::string expert_id;
  std::filesystem::path dir;
  bool operator==(const ExpertSkillRoot&) const = default;
};

// One per agent application, shared by its expert requests and the save_expert tool.
class ExpertRegistry {
 public:
  // `root` is the user experts directory; it is created by the first write into it.
  explicit ExpertRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  void set_ws_roots(std::vector<RegisteredWorkspaceRoot> roots);
  std::vector<RegisteredWorkspaceRoot> ws_roots() const;

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex ws_roots_lock_;  // "experts ws roots lock": guards ws_roots_
  std::vector<RegisteredWorkspaceRoot> ws_roots_;
};

// The id rule shared by experts, teams and team members: 1 to 48 bytes, a lower-case ASCII letter
// first, then lower-case letters, digits, "_" and "-"; not starting with "subtask-"; not a device
// name (CON, NUL, COM1, ...).
bool is_valid_expert_id(std::string_view id);

// The first failed check's message, or none: the id rule, a blank name, a blank prompt, a prompt
// over 32768 bytes, a blank plug-in name.
std::optional<std::string> validate_expert_profile(const ExpertProfile& profile);

// `<workspace root>/.agents/experts`.
std::filesystem::path workspace_experts_dir(const std::filesystem::path& workspace_root);

// The user-level expert `id`: none when `<root>/<id>` is not a directory; bad_request
// "专家 id「<id>」非法" for an id that breaks the rule; agent_error "专家档案「<id>」无效：<why>" for a
// bundle that cannot be read or fails its check.
AppResult<std::optional<ExpertProfile>> get_user_expert(const ExpertRegistry& registry, std::string_view id);

// The expert `id` as a workspace sees it: the workspace's own bundle when it has a directory of that
// name (even an unusable one, which fails), else the user-level one.
AppResult<std::optional<ExpertProfile>> expert_ws_lookup(const ExpertRegistry& registry,
                                                         const std::filesystem::path& workspace_root,
                                                         std::string_view id);

// The names of the sub-directories of `dir` (links followed), invalid UTF-8 replaced, in byte
// order; empty when `dir` cannot be read.
std::vector<std::string> sorted_subdir_names(const std::filesystem::path& dir);

// Every sub-directory as an entry with source "local"; unreadable or invalid bundles stay in the
// list with `invalid` set and the directory name as id.
std::vector<ExpertEntry> list_local_experts(const ExpertRegistry& registry);
std::vector<ExpertEntry> list_workspace_experts(const std::filesystem::path& workspace_root);

// (expert name, skills directory) for each workspace expert with a `skills` directory, in directory
// order; bundles are not read.
std::vector<ExpertSkillRoot> list_ws_expert_skill_dirs(const std::filesystem::path& workspace_root);

// (id, `<experts_dir>/<id>/skills`) for each id, in the given order, whose skills path is a directory
// (links followed).
std::vector<ExpertSkillRoot> expert_skill_roots(std::vector<std::string> ids,
                                                const std::filesystem::path& experts_dir);

// Replaces the registry's workspace roots as a whole.
void set_expert_ws_roots(ExpertRegistry& registry, std::vector<RegisteredWorkspaceRoot> roots);

// Removes the bundle from the workspace (root given) or the user level and answers the removed
// expert's skills. A user-level bundle that cannot be read or fails its check is kept and its
// lookup error answered; a broken workspace bundle is removed with an empty skill list. A missing
// directory is not_found "专家 '<id>'".
AppResult<std::vector<std::string>> remove_expert_in_root(
    const ExpertRegistry& registry, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view id);
AppResult<std::vector<std::string>> remove_expert_default(const ExpertRegistry& registry,
                                                          std::string_view id);

// The fourteen profile keys, then "source", then "invalid" when set.
Json serialize_expert_entry(const ExpertEntry& entry);

}  // namespace agent::app
