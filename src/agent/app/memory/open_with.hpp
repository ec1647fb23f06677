// Opening a memory fact or MEMORY.md in an application of this computer: the file manager (the file
// shown selected), a few known editors found on PATH, or the desktop's default application; the
// editors present, and their icons from their desktop entries.
//
// Programs are started detached with argument vectors only, never through a shell. Blocks on the
// file system and, for icons, on the main thread; runs on the blocking pool.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "base/result.hpp"

namespace agent::app {

class WorkspaceBrowser;

struct OpenAppSpec {
  std::string_view id;
  std::string_view name;     // the label the workbench shows
  std::string_view command;  // looked up on PATH
};

// "explorer" (the file manager, present with xdg-open), "vscode" (code), "sublime" (subl) and
// "notepadpp" (notepad++), in this order.
const std::array<OpenAppSpec, 4>& open_app_table();

// The id that opens a file with the desktop's default application; not listed.
inline constexpr std::string_view kSystemOpenAppId = "system";
inline constexpr std::string_view kSystemOpenAppName = "系统默认";
inline constexpr const char* kDesktopOpener = "xdg-open";

// How the open-with requests reach the desktop; the agent host fills it from the shell layer.
struct OpenWithDesktop {
  // Starts argv without waiting for it (shell::launch_detached); the system's error text.
  std::function<base::Status(std::vector<std::string> argv)> launch;
  // Shows a file selected in its folder (FileManager1.ShowItems, else its folder).
  std::shared_ptr<WorkspaceBrowser> browser;
  // The PNG bytes of a desktop entry's Icon value (a theme name or an image file), looked up by
  // the GTK icon theme on the main thread; nothing when not found.
  std::function<std::optional<std::string>(const std::string& icon)> render_icon;
  // PATH as it is searched; this process's at each call when absent.
  std::optional<std::string> search_path;
  // Where desktop entries are looked for; $XDG_DATA_HOME and $XDG_DATA_DIRS (with their defaults),
  // each with "applications", when absent.
  std::optional<std::vector<std::filesystem::path>> application_dirs;
};

// The executable file the command stands for on the desktop's PATH.
std::optional<std::string> find_open_app_command(const OpenWithDesktop& desktop, std::string_view command);

// The rows whose command is found, in table order.
std::vector<OpenAppSpec> list_available_open_apps(const OpenWithDesktop& desktop);

// {"id","name"} per row.
base::Json open_apps_json(const std::vector<OpenAppSpec>& apps);

// The canonical path of the fact (or with "__index__" of MEMORY.md), which must lie inside the
// canonical data/memories: NotFound "记忆根目录不存在", NotFound "记忆条目 '<id>'", BadRequest
// "记忆路径越权", or the key and id refusals.
AppResult<std::filesystem::path> resolve_memory_open_target(const std::filesystem::path& data_root,
                                                            std::string_view key, std::string_view id);

// Opens the resolved target with the application: BadRequest "未知的打开方式 '<id>'", "'<name>' 未在本机
// 检测到", "启动 '<name>' 失败：<error>".
AppResult<void> open_memory_target_with(const OpenWithDesktop& desktop,
                                        const std::filesystem::path& data_root, std::string_view key,
                                        std::string_view id, std::string_view app_id);

// The default places of desktop entries, from the environment.
std::vector<std::filesystem::path> default_application_dirs();

// The Icon of the first desktop entry (in directory order, file names sorted) of type Application
// whose Exec or TryExec program is the command or the found file.
std::optional<std::string> desktop_entry_icon(const std::vector<std::filesystem::path>& dirs,
                                              std::string_view command, const std::filesystem::path& found);

// The icons of the open-with applications for the life of the process, absent ones included.
class OpenAppIconCache {
 public:
  // "data:image/png;base64,<png>" or nothing (unknown id, no command, no entry or icon).
  std::optional<std::string> icon(const OpenWithDesktop& desktop, std::string_view id);

 private:
  std::mutex icon_cache_lock_;  // "icon cache lock": icons_
  std::map<std::string, std::optional<std::string>, std::less<>> icons_;
};

}  // namespace agent::app
