/*
 * Carries out workspace commands in three ways. Listing, creating, adding, removing, opening and
 * selecting are synchronous calls handed to the blocking pool. Searching, directory listing,
 * revealing and file reading get a ready-made coroutine from the workspace methods and wrap it in
 * worker_outcome, which turns an exception into an error with a prefix naming the operation.
 * Picking a directory awaits a dialog and passes its two-level result to picker_task_error.
 */
#include "agent/app/protocol/workspace_commands.hpp"

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/protocol/picker_task.hpp"
#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "agent/app/workspaces/workspace_methods.hpp"
#include "base/exception_text.hpp"

namespace agent::app::protocol {
namespace workspace_commands_detail {

constexpr const char* kSearchFailed = "文件检索任务失败：";
constexpr const char* kListFailed = "目录读取任务失败：";
constexpr const char* kRevealFailed = "资源管理器定位任务失败：";
constexpr const char* kReadFailed = "文件读取任务失败：";

// The view borrows the string, so the optional passed in must outlive its use; the callers below
// pass fields of a command their lambda owns. An absent value stays absent and is not turned into
// an empty text.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The folder dialog as a task: its answer {"picked": path or null}, a dialog that answered with
// an error as that error (its own words, as the package pickers pass theirs on), or why the task
// itself could not run (no dialog, or it ended abnormally).
boost::asio::awaitable<std::expected<AppResult<Json>, std::string>> folder_dialog_task(
    std::shared_ptr<FileDialogHost> dialogs) {
  // The host is taken by value, so this coroutine shares its ownership for as long as the dialog
  // is open.
  if (!dialogs) co_return std::unexpected(std::string("文件对话框不可用"));
  std::string failure;
  try {
    auto chosen = co_await pick_workspace_folder_dialog(*dialogs);
    // An error the dialog answered goes into the inner result as a bad request; the outer error is
    // kept for a task that could not run.
    if (!chosen)
      co_return AppResult<Json>(std::unexpected(AppError{AppErrorKind::BadRequest, chosen.error().message}));
    Json picked = Json::object();
    // The dialog can succeed without a path, and that is answered as {"picked": null}, not as an
    // error.
    picked["picked"] = *chosen ? Json(**chosen) : Json(nullptr);
    co_return AppResult<Json>(std::move(picked));
  } catch (const std::exception& error) {
    failure = base::exception_text(error);
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace workspace_commands_detail

namespace wcd = workspace_commands_detail;

// The prefix is held as a view across the suspension, so its text must outlive the awaited work;
// the callers below pass constants with static storage.
CommandResult worker_outcome(CommandResult work, AppErrorKind kind, std::string_view prefix) {
  std::string failure;
  try {
    // An error the work returns comes back unchanged, without the prefix. Only a std::exception is
    // rewritten: one with the text "disk" and the prefix "P: " becomes an error of the given kind
    // reading "P: disk". Other thrown types travel on to the awaiting caller.
    AppResult<Json> answered = co_await std::move(work);
    co_return answered;
  } catch (const std::exception& error) {
    failure = base::exception_text(error);
  }
  co_return std::unexpected(AppError{kind, std::string(prefix) + failure});
}

CommandResult handle_command(AgentApp& app, ListWorkspaces) {
  return blocking_command(app, [&app] { return list_workspaces(app.workspace_methods); });
}

CommandResult handle_command(AgentApp& app, CreateWorkspace command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return create_workspace(app.workspace_methods, command.name);
  });
}

CommandResult handle_command(AgentApp& app, AddLocalWorkspace command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    // The name's view points into the command stored in the lambda, which lasts for the whole
    // call.
    return add_local_workspace(app.workspace_methods, command.path, wcd::view_of(command.name));
  });
}

CommandResult handle_command(AgentApp& app, PickLocalDirectory) {
  auto outcome = co_await wcd::folder_dialog_task(app.dialogs);
  co_return picker_task_error(PickerTask::LocalDirectory, std::move(outcome));
}

CommandResult handle_command(AgentApp& app, RemoveWorkspace command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return remove_workspace(app.workspace_methods, command.id);
  });
}

CommandResult handle_command(AgentApp& app, OpenWorkspaceFolder command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return open_workspace_folder(app.workspace_methods, command.id);
  });
}

CommandResult handle_command(AgentApp& app, SelectWorkspace command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return select_workspace(app.workspace_methods, wcd::view_of(command.id));
  });
}

CommandResult handle_command(AgentApp& app, SearchWorkspaceFiles command) {
  std::optional<std::int64_t> limit;
  // The cap is applied while the number is still unsigned, so a huge value cannot turn negative in
  // the cast: 5000 becomes 200 and 50 stays 50. An absent limit is passed on as absent, leaving
  // the choice to the search.
  if (command.limit) limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*command.limit, 200));
  // This handler is a plain function whose command is gone before the returned work is awaited, so
  // the fields are moved onward and not referred to. The three handlers below do the same.
  CommandResult search = search_workspace_files_request(
      app.workspace_methods, app.blocking, std::move(command.query), limit, std::move(command.session_id));
  return worker_outcome(std::move(search), AppErrorKind::Agent, wcd::kSearchFailed);
}

CommandResult handle_command(AgentApp& app, ListWorkspaceDir command) {
  CommandResult listing = list_workspace_dir_request(
      app.workspace_methods, app.blocking, std::move(command.workspace_id), std::move(command.path));
  return worker_outcome(std::move(listing), AppErrorKind::Agent, wcd::kListFailed);
}

CommandResult handle_command(AgentApp& app, RevealWorkspacePath command) {
  // Not on the router's blocking list, like the search, listing and reading around it, so all four
  // count as Runtime.
  CommandResult reveal = reveal_workspace_path_request(
      app.workspace_methods, app.blocking, std::move(command.workspace_id), std::move(command.path));
  return worker_outcome(std::move(reveal), AppErrorKind::Agent, wcd::kRevealFailed);
}

CommandResult handle_command(AgentApp& app, ReadWorkspaceFile command) {
  CommandResult read =
      read_workspace_file_request(app.workspace_methods, app.blocking, std::move(command.workspace_id),
                                  std::move(command.path), std::move(command.mode));
  // The Agent kind applies to an exception alone; a refusal returned by the read keeps the kind it
  // came with.
  return worker_outcome(std::move(read), AppErrorKind::Agent, wcd::kReadFailed);
}

}  // namespace agent::app::protocol
