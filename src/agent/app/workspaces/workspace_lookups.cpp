/*
 * Works out which workspace a session, the current selection or a request's `ws_root` refers to.
 * Session lookups take two steps, from the session to a workspace id in the session store, then
 * from that id to a folder or entry in the registry, and either step may come up empty. Functions
 * that return AppResult keep a failure apart from an empty answer; those that return a plain
 * optional fold both into nothing.
 */
#include "agent/app/workspaces/workspace_lookups.hpp"

#include <system_error>

#include "agent/app/sessions/session_store.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_lookups_detail {

namespace fs = std::filesystem;

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// The canonical form, or the path itself when it cannot be canonicalised.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a folder that does not exist through `ec` instead of throwing.
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The workspace id of a listed session; nothing for an unknown session or one without a workspace.
AppResult<std::optional<std::string>> bound_workspace_id(SessionStore& sessions,
                                                         std::string_view session_id) {
  auto meta = sessions.listed_meta(session_id);
  // The outer level is a failure of the store, the inner one an unknown session; only the first is
  // an error.
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return std::optional<std::string>{};
  return std::move((*meta)->workspace_id);
}

}  // namespace workspace_lookups_detail

namespace wld = workspace_lookups_detail;
namespace fs = std::filesystem;

AppResult<std::shared_ptr<WorkspaceRegistry>> workspace_registry_or_err(
    const std::shared_ptr<WorkspaceRegistry>& registry) {
  if (!registry) return std::unexpected(wld::bad_request("工作空间未启用"));
  return registry;
}

AppResult<std::optional<fs::path>> session_workspace_root(const WorkspaceRegistry* registry,
                                                          SessionStore& sessions,
                                                          std::string_view session_id) {
  if (registry == nullptr) return std::unexpected(wld::bad_request("工作空间未启用"));
  auto id = wld::bound_workspace_id(sessions, session_id);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<fs::path>{};
  return registry->workspace_root_of(**id);
}

std::optional<WorkspaceRef> session_workspace_entry(const WorkspaceRegistry* registry, SessionStore& sessions,
                                                    std::string_view session_id) {
  if (registry == nullptr) return std::nullopt;
  auto id = wld::bound_workspace_id(sessions, session_id);
  // A store error is dropped here, whereas session_workspace_root passes it on.
  if (!id || !*id) return std::nullopt;
  return registry->workspace_entry_by_id(**id);
}

std::optional<std::string> selected_workspace_id(const WorkspaceRegistry* registry) {
  if (registry == nullptr) return std::nullopt;
  auto current = registry->current_workspace();
  if (!current) return std::nullopt;
  return std::move(current->id);
}

std::optional<fs::path> selected_workspace_root(const WorkspaceRegistry* registry) {
  if (registry == nullptr) return std::nullopt;
  return registry->current_workspace_path();
}

AppResult<std::optional<fs::path>> resolve_registered_workspace(const WorkspaceRegistry* registry,
                                                                std::optional<std::string_view> ws_root) {
  const std::string_view trimmed = ws_root ? base::trim_unicode_space(*ws_root) : std::string_view{};
  // Tested before the registry, so a blank `ws_root` succeeds as user level even when the registry
  // is null.
  if (trimmed.empty()) return std::optional<fs::path>{};
  const fs::path given(trimmed);
  const fs::path canonical = wld::canonical_or_self(given);
  if (registry == nullptr) return std::unexpected(wld::bad_request("工作空间不可用"));
  for (const auto& entry : registry->entries()) {
    const fs::path path(entry.path);
    // Comparing the spellings first avoids canonicalising an entry that already matches. The
    // second test catches other spellings: with an entry /data/app and a link /home/app pointing
    // to it, the given /home/app becomes /data/app and matches. A folder that no longer exists
    // keeps its own spelling on both sides, so it can still be found.
    if (same_path_components(path, given) || wld::canonical_or_self(path) == canonical) {
      return std::optional<fs::path>(path);
    }
  }
  return std::unexpected(wld::bad_request("目标位置不是已登记的工作空间"));
}

}  // namespace agent::app
