/*
 * Describes the file dialogs of the application and runs them through the FileDialogHost.
 * Single-choice dialogs share one coroutine that reduces the host's list to a display path, while
 * the attachment dialog passes its paths to the blocking pool to be described. A host error, a
 * dismissed dialog and a choice stay distinct: a failure, an empty optional and a value.
 */
#include "agent/app/workspaces/workspace_dialogs.hpp"

#include <functional>

#include "agent/app/workspaces/workspace_paths.hpp"

namespace agent::app {
namespace workspace_dialogs_detail {

// Takes the request by value so that it lives in the coroutine frame; `host` is a reference and
// must outlive the returned awaitable.
boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_one(FileDialogHost& host,
                                                                          DialogRequest request) {
  auto chosen = co_await host.pick(std::move(request));
  if (!chosen) co_return base::fail(std::move(chosen.error()));
  // An empty list is treated like no choice, which also makes `front()` below valid. Any path
  // after the first is ignored.
  if (!*chosen || (*chosen)->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(display_path((*chosen)->front()));
}

}  // namespace workspace_dialogs_detail

DialogRequest attachment_files_dialog() {
  // The second filter admits every file, so the extensions in the first one narrow the view
  // without limiting what can be attached.
  return DialogRequest{DialogRequest::Pick::Files,
                       "选择附件",
                       {DialogFilter{"常用文件", {"png",  "jpg",  "jpeg", "webp", "gif",  "pdf", "docx",
                                                  "pptx", "xlsx", "doc",  "ppt",  "xls",  "txt", "md",
                                                  "csv",  "json", "log",  "xml",  "yaml", "yml", "zip"}},
                        DialogFilter{"全部文件", {"*"}}}};
}

DialogRequest expert_package_dialog() {
  return DialogRequest{DialogRequest::Pick::File, "选择专家包", {DialogFilter{"专家包", {"zip"}}}};
}

DialogRequest plugin_package_dialog() {
  return DialogRequest{DialogRequest::Pick::File, "选择插件包", {DialogFilter{"插件包", {"zip"}}}};
}

DialogRequest workspace_folder_dialog() {
  return DialogRequest{DialogRequest::Pick::Folder, "选择工作空间文件夹", {}};
}

boost::asio::awaitable<base::Result<std::optional<std::vector<PickedFile>>>> pick_attachment_files_dialog(
    FileDialogHost& host, base::Executor pool) {
  auto chosen = co_await host.pick(attachment_files_dialog());
  if (!chosen) co_return base::fail(std::move(chosen.error()));
  // Returns before any pool work when nothing was chosen. Unlike the single-choice dialogs, an
  // empty list is not folded into this case and comes back as an empty vector.
  if (!*chosen) co_return std::optional<std::vector<PickedFile>>{};
  // Named before the wait: g++ 12 cannot keep a lambda temporary across co_await.
  std::move_only_function<std::vector<PickedFile>()> describe = [paths = std::move(**chosen)] {
    return picked_file_infos(paths);
  };
  // The paths were moved into the callable, so the pool's work does not depend on `chosen`.
  auto kept = co_await base::run_blocking(std::move(pool), std::move(describe));
  co_return std::optional<std::vector<PickedFile>>(std::move(kept));
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_expert_package_dialog(
    FileDialogHost& host) {
  // Not a coroutine itself: it hands on the awaitable of `pick_one`, which already owns the
  // request built here, so no temporary is left dangling.
  return workspace_dialogs_detail::pick_one(host, expert_package_dialog());
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_plugin_package_dialog(
    FileDialogHost& host) {
  return workspace_dialogs_detail::pick_one(host, plugin_package_dialog());
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_workspace_folder_dialog(
    FileDialogHost& host) {
  return workspace_dialogs_detail::pick_one(host, workspace_folder_dialog());
}

}  // namespace agent::app
