/*
 * Carries out workspace requests against the registry and shapes their JSON replies. The plain
 * functions run on the calling thread, and those that change the registry go through one helper
 * that makes the change and then brings the agent's policy roots into line. The file requests are
 * coroutines: they check for a registry, move their arguments into a job along with shared
 * pointers to the services it needs, and await it on the blocking pool. A search also settles its
 * workspace id before its job is queued.
 */
#include "agent/app/workspaces/workspace_methods.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "agent/app/core/workspace_listing.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/app/workspaces/workspace_read.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/app/workspaces/workspace_search.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_methods_detail {

using Change = std::function<AppResult<base::Json>(WorkspaceRegistry&)>;

// Runs a registry change and, when it succeeds, points the policy at the current workspace.
AppResult<base::Json> change_registry(const WorkspaceServices& services, const Change& change) {
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) return std::unexpected(registry.error());
  auto listing = change(**registry);
  // The sync has to follow the change, or the policy would be set from the previous selection.
  // Without an agent only the registry changes.
  if (listing && services.agent) (*registry)->sync_policy_roots(*services.agent);
  return listing;
}

// Whether this process may create files in the folder (its own user and groups, as the tools run);
// the path is read as the registry reads it, trimmed.
bool folder_writable(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path canonical =
      std::filesystem::canonical(std::string(base::trim_unicode_space(path)), ec);
  if (ec) return true;  // the registry refused the path already or will: nothing more to say
  // Creating a file in a directory takes search permission as well as write permission, hence both
  // flags. AT_EACCESS tests the effective user and group, where the default would test the real
  // ones. For an ordinary owner, a folder with mode 0555 gives false. The canonical path is
  // absolute, so AT_FDCWD has no influence.
  return ::faccessat(AT_FDCWD, canonical.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

using Work = std::move_only_function<AppResult<base::Json>()>;

// The job is taken by value and moved on, since a move_only_function cannot be copied.
boost::asio::awaitable<AppResult<base::Json>> on_pool(base::Executor pool, Work work) {
  co_return co_await base::run_blocking(std::move(pool), std::move(work));
}

}  // namespace workspace_methods_detail

namespace wmd = workspace_methods_detail;

AppResult<base::Json> list_workspaces(const WorkspaceServices& services) {
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->listed_view();
}

AppResult<base::Json> create_workspace(const WorkspaceServices& services, std::string_view name) {
  // The lambda holds only a view of `name`; that is enough because change_registry calls it before
  // returning.
  return wmd::change_registry(services,
                              [name](WorkspaceRegistry& r) { return r.create_managed_workspace(name); });
}

AppResult<base::Json> add_local_workspace(const WorkspaceServices& services, std::string_view path,
                                          std::optional<std::string_view> name) {
  // The folder is tested only after the registry accepted it, so a refused path keeps its own
  // error. The object test guards the note, because assigning by key to an array or a string would
  // throw.
  auto listing = wmd::change_registry(
      services, [path, name](WorkspaceRegistry& r) { return r.add_local_workspace_entry(path, name); });
  // A folder the agent cannot write is still a workspace to read, but the user is told at once.
  if (listing && listing->is_object() && !wmd::folder_writable(path))
    (*listing)["note"] = kReadOnlyWorkspaceNote;
  return listing;
}

AppResult<base::Json> remove_workspace(const WorkspaceServices& services, std::string_view id) {
  return wmd::change_registry(services, [id](WorkspaceRegistry& r) { return r.remove_workspace_entry(id); });
}

AppResult<base::Json> select_workspace(const WorkspaceServices& services,
                                       std::optional<std::string_view> id) {
  return wmd::change_registry(services, [id](WorkspaceRegistry& r) { return r.select_workspace_entry(id); });
}

AppResult<base::Json> open_workspace_folder(const WorkspaceServices& services, std::string_view id) {
  // Opening does not go through change_registry, so the policy roots are not synced. The browser
  // is passed on as a raw pointer, which may be null.
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) return std::unexpected(registry.error());
  return open_workspace_folder_in_explorer(**registry, services.browser.get(), id);
}

std::size_t search_limit(std::optional<std::int64_t> requested) {
  if (!requested) return 80;
  // Clamped while still signed: -5 and 0 become 1, and 500 becomes 200. Casting first would turn
  // -5 into a huge number, which would then end up as 200.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*requested, 1, 200));
}

// The parameters are values because a coroutine can stay suspended after its caller's own strings
// are gone.
boost::asio::awaitable<AppResult<base::Json>> list_workspace_dir_request(WorkspaceServices services,
                                                                         base::Executor pool, std::string id,
                                                                         std::optional<std::string> path) {
  // Checked before a job is made, so a request without a registry never reaches the pool.
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) co_return std::unexpected(registry.error());
  // The job holds its own share of the registry, which keeps it alive until the work ends even if
  // the application lets go of it. The return type is spelled out because the two returns, an
  // unexpected and a Json, would not deduce to one type.
  wmd::Work work = [registry = *registry, id = std::move(id),
                    path = std::move(path)]() -> AppResult<base::Json> {
    // The view is made inside the job over the captured string, so it stays valid for the whole
    // call. An absent path remains absent rather than becoming an empty one.
    auto rows =
        list_workspace_dir(*registry, id, path ? std::optional<std::string_view>(*path) : std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    return base::Json{{"entries", base::json::to_value(*rows)}};
  };
  co_return co_await wmd::on_pool(std::move(pool), std::move(work));
}

boost::asio::awaitable<AppResult<base::Json>> reveal_workspace_path_request(WorkspaceServices services,
                                                                            base::Executor pool,
                                                                            std::string id,
                                                                            std::optional<std::string> path) {
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) co_return std::unexpected(registry.error());
  // The browser is shared into the job like the registry, so it outlives the call; get() gives
  // null when there is none.
  wmd::Work work = [registry = *registry, browser = services.browser, id = std::move(id),
                    path = std::move(path)] {
    return reveal_workspace_path_in_explorer(*registry, browser.get(), id,
                                             path ? std::optional<std::string_view>(*path) : std::nullopt);
  };
  co_return co_await wmd::on_pool(std::move(pool), std::move(work));
}

boost::asio::awaitable<AppResult<base::Json>> read_workspace_file_request(WorkspaceServices services,
                                                                          base::Executor pool, std::string id,
                                                                          std::string path,
                                                                          std::optional<std::string> mode) {
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) co_return std::unexpected(registry.error());
  wmd::Work work = [registry = *registry, id = std::move(id), path = std::move(path),
                    mode = std::move(mode)] {
    // A missing mode is passed on as nullopt, which leaves the choice of a default to the reader.
    return read_workspace_file_mode(*registry, id, path,
                                    mode ? std::optional<std::string_view>(*mode) : std::nullopt);
  };
  co_return co_await wmd::on_pool(std::move(pool), std::move(work));
}

boost::asio::awaitable<AppResult<base::Json>> search_workspace_files_request(
    WorkspaceServices services, base::Executor pool, std::string query, std::optional<std::int64_t> limit,
    std::optional<std::string> session_id) {
  auto registry = workspace_registry_or_err(services.registry);
  if (!registry) co_return std::unexpected(registry.error());
  // The session's workspace as the session list names it now, before the search starts; the search
  // itself falls back on the current workspace for an id that is no longer registered.
  std::optional<std::string> workspace_id;
  // Without a session id or a session store, `workspace_id` stays empty and the search uses the
  // current workspace. A listing that fails ends the request instead of falling back.
  if (session_id && services.sessions) {
    auto sessions = services.sessions->list_sessions();
    if (!sessions) co_return std::unexpected(std::move(sessions.error()));
    const auto session = std::ranges::find(*sessions, *session_id, &SessionMeta::id);
    // A session that is not listed is no error: the id stays empty, as it does for a session
    // without a workspace.
    if (session != sessions->end()) workspace_id = session->workspace_id;
  }
  // The id is moved in as a fixed value, so a session bound to another workspace later does not
  // redirect a search already queued.
  wmd::Work work = [registry = *registry, query = std::move(query), limit,
                    workspace_id = std::move(workspace_id)]() -> AppResult<base::Json> {
    // The raw limit is turned into a usable one here: an absent limit asks for 80 files and a
    // limit of 1000 for 200.
    auto files = search_workspace_files_in(
        *registry, workspace_id ? std::optional<std::string_view>(*workspace_id) : std::nullopt, query,
        search_limit(limit));
    if (!files) return std::unexpected(files.error());
    return base::Json{{"files", base::json::to_value(*files)}};
  };
  co_return co_await wmd::on_pool(std::move(pool), std::move(work));
}

}  // namespace agent::app
