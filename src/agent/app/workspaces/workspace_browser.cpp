/*
 * Serves two requests that show workspace content in the desktop's file manager. Each turns a
 * workspace id into its stored root through the registry, then hands a path to the
 * WorkspaceBrowser, whose own failure text is carried into the reply. Revealing a path also
 * resolves the relative part and checks the target on disk; opening the folder goes straight from
 * root to browser.
 */
#include "agent/app/workspaces/workspace_browser.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"

namespace agent::app {
namespace workspace_browser_detail {

AppError not_opened(std::string_view why) {
  return AppError{AppErrorKind::BadRequest, "无法打开文件浏览器：" + std::string(why)};
}

// The host gave the application no file manager.
constexpr std::string_view kNoFileManager = "没有可用的文件管理器";

}  // namespace workspace_browser_detail

AppResult<base::Json> reveal_workspace_path_in_explorer(const WorkspaceRegistry& registry,
                                                        WorkspaceBrowser* browser, std::string_view id,
                                                        std::optional<std::string_view> relative) {
  namespace fs = std::filesystem;
  // The id, the path and its existence are checked before the browser, so a wrong id or missing
  // target is reported as such even on a host without a file manager.
  auto root = registry.workspace_root_of(id);
  if (!root) return std::unexpected(workspace_not_found(id));
  auto resolved = resolve_workspace_target(*root, relative);
  if (!resolved) return std::unexpected(resolved.error());
  std::error_code ec;
  const fs::file_status status = fs::status(resolved->target, ec);
  // Any failure to read the status gives this answer, not just an absent target.
  if (ec) return std::unexpected(AppError{AppErrorKind::NotFound, "路径不存在"});
  if (browser == nullptr)
    return std::unexpected(workspace_browser_detail::not_opened(workspace_browser_detail::kNoFileManager));
  // Reuses the status read above, which follows links: a link to a directory counts as a directory
  // and is opened, not selected.
  auto shown = fs::is_directory(status) ? browser->open_folder(resolved->target)
                                        : browser->show_item(resolved->target);
  if (!shown) return std::unexpected(workspace_browser_detail::not_opened(shown.error().text()));
  return base::Json{{"revealed", true}};
}

AppResult<base::Json> open_workspace_folder_in_explorer(const WorkspaceRegistry& registry,
                                                        WorkspaceBrowser* browser, std::string_view id) {
  auto root = registry.workspace_root_of(id);
  if (!root) return std::unexpected(workspace_not_found(id));
  if (browser == nullptr)
    return std::unexpected(workspace_browser_detail::not_opened(workspace_browser_detail::kNoFileManager));
  auto opened = browser->open_folder(*root);
  if (!opened) return std::unexpected(workspace_browser_detail::not_opened(opened.error().text()));
  // The answer names the folder handed to the file manager, as the page shows it.
  return base::Json{{"opened", root->string()}};
}

}  // namespace agent::app
