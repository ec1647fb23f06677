/*
 * Opens a resolved memory file in a chosen application, and finds which applications of a fixed
 * table are present and what their icons are. Listing, opening and icon lookup all search for a
 * command through find_open_app_command, so they follow the same path rules. Opening first
 * resolves the target to a real path inside the memory root and only then picks the application.
 * An icon is traced from command to desktop entry to rendered PNG, and the cache keeps the result,
 * guarded by its own lock.
 */
#include "agent/app/memory/open_with.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_store.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "base/encoding.hpp"
#include "base/process_launch.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace open_with_detail {

namespace fs = std::filesystem;

// The icon of the file manager row: it has no desktop entry of its own.
constexpr const char* kFileManagerIcon = "system-file-manager";
// Shorter base64 than this is no image.
constexpr std::size_t kMinIconText = 41;

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The program of an Exec or TryExec value: its first word, unquoted.
std::string exec_program(std::string_view value) {
  // For example, `code --new-window %F` gives "code", and `"/opt/My App/code" %F` gives "/opt/My
  // App/code". Inside quotes a backslash takes the next character as it is, and a missing closing
  // quote takes the rest of the value.
  value = base::trim_unicode_space(value);
  if (value.starts_with('"')) {
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else if (value[i] == '"') {
        break;
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return std::string(value.substr(0, value.find_first_of(" \t")));
}

// A key the file lacks stays empty, which the matching in desktop_entry_icon treats as absent.
struct DesktopEntry {
  std::string type, exec, try_exec, icon;
};

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file) {
  const auto text = read_memory_text_file(file);
  if (!text) return std::nullopt;
  DesktopEntry entry;
  bool in_main = false;
  std::size_t from = 0;
  while (from < text->size()) {
    auto end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    std::string_view line = base::trim_unicode_space(std::string_view(*text).substr(from, end - from));
    // On a last line without a newline this goes one past the size, which ends the loop.
    from = end + 1;
    if (line.starts_with('[')) {
      // Other groups, such as desktop actions, can carry their own Exec and Icon; their lines are
      // ignored until the main group's header appears.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_main || line.starts_with('#') || eq == std::string_view::npos) continue;
    const auto key = base::trim_unicode_space(line.substr(0, eq));
    const std::string value(base::trim_unicode_space(line.substr(eq + 1)));
    // Names are compared exactly, so a localized key such as "Icon[de]" is ignored. When a key is
    // repeated, the last value stays.
    if (key == "Type") entry.type = value;
    if (key == "Exec") entry.exec = value;
    if (key == "TryExec") entry.try_exec = value;
    if (key == "Icon") entry.icon = value;
  }
  return entry;
}

// Matches the bare command, the very path found, or an absolute path ending in the command. With
// command "code" found at "/usr/bin/code", an entry that runs "/opt/vs/code" matches through its
// file name.
bool runs(const std::string& program, std::string_view command, const fs::path& found) {
  if (program.empty()) return false;
  return program == command || fs::path(program) == found ||
         (fs::path(program).is_absolute() && fs::path(program).filename() == command);
}

std::optional<std::string> rendered_icon(const OpenWithDesktop& desktop, const std::string& icon) {
  if (icon.empty() || !desktop.render_icon) return std::nullopt;
  const auto png = desktop.render_icon(icon);
  if (!png) return std::nullopt;
  const std::string text = base::base64_encode(base::as_bytes(*png));
  // Base64 turns 3 bytes into 4 characters: 30 bytes give 40 characters and are refused, and 31
  // bytes are the first to pass.
  if (text.size() < kMinIconText) return std::nullopt;
  return "data:image/png;base64," + text;
}

}  // namespace open_with_detail

namespace owd = open_with_detail;

const std::array<OpenAppSpec, 4>& open_app_table() {
  // The views point at string literals, so copies of a row stay valid for the life of the process.
  static const std::array<OpenAppSpec, 4> table = {{
      {"explorer", "资源管理器", kDesktopOpener},
      {"vscode", "VS Code", "code"},
      {"sublime", "Sublime Text", "subl"},
      {"notepadpp", "Notepad++", "notepad++"},
  }};
  return table;
}

std::optional<std::string> find_open_app_command(const OpenWithDesktop& desktop, std::string_view command) {
  if (command.empty()) return std::nullopt;
  // A search_path that is present but empty does not fall back on the environment: nothing is
  // found then.
  const std::string path = desktop.search_path ? *desktop.search_path : owd::env_or("PATH", "");
  if (path.empty()) return std::nullopt;
  return base::process_launch::find_in_path(std::string(command), path);
}

std::vector<OpenAppSpec> list_available_open_apps(const OpenWithDesktop& desktop) {
  std::vector<OpenAppSpec> out;
  for (const auto& row : open_app_table()) {
    if (find_open_app_command(desktop, row.command)) out.push_back(row);
  }
  return out;
}

base::Json open_apps_json(const std::vector<OpenAppSpec>& apps) {
  base::Json out = base::Json::array();
  for (const auto& app : apps) out.push_back(base::Json{{"id", app.id}, {"name", app.name}});
  return out;
}

AppResult<std::filesystem::path> resolve_memory_open_target(const std::filesystem::path& data_root,
                                                            std::string_view key, std::string_view id) {
  namespace fs = std::filesystem;
  AppResult<fs::path> target =
      id == kMemoryIndexId ? project_memory_dir(data_root, key) : memory_entry_path(data_root, key, id);
  // The index name is added only after the key was accepted; a failed result has no path to
  // extend.
  if (target && id == kMemoryIndexId) *target /= kMemoryIndexFile;
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  // Root and target are both resolved, because path_below compares names only. If the data root is
  // itself reached through a link, comparing a resolved target with an unresolved root would
  // reject valid facts.
  const fs::path root = fs::canonical(memories_root(data_root), ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::NotFound, "记忆根目录不存在"});
  const fs::path real = fs::canonical(*target, ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::NotFound, "记忆条目 '" + std::string(id) + "'"});
  // An entry that is a link to a file outside data/memories resolves to that outside path and is
  // refused here.
  if (!path_below(real, root)) return std::unexpected(owd::bad_request("记忆路径越权"));
  return real;
}

AppResult<void> open_memory_target_with(const OpenWithDesktop& desktop,
                                        const std::filesystem::path& data_root, std::string_view key,
                                        std::string_view id, std::string_view app_id) {
  // Resolved before app_id is looked at, so a bad key or a missing fact is reported ahead of an
  // unknown application.
  auto target = resolve_memory_open_target(data_root, key, id);
  if (!target) return std::unexpected(target.error());
  const std::string path = target->string();  // absolute, so never read as an option
  auto launch = [&desktop](std::string_view name, std::vector<std::string> argv) -> AppResult<void> {
    // A desktop without a launch function takes the same error path as a failed start.
    base::Status started = desktop.launch ? desktop.launch(std::move(argv)) : base::fail("no desktop");
    if (!started)
      return std::unexpected(
          owd::bad_request("启动 '" + std::string(name) + "' 失败：" + started.error().text()));
    return {};
  };
  if (app_id == kSystemOpenAppId) {
    // If the opener is not found, its bare name is still handed to launch, and any failure is
    // reported from there. The table rows below are refused instead.
    const auto opener = find_open_app_command(desktop, kDesktopOpener).value_or(kDesktopOpener);
    return launch(kSystemOpenAppName, {opener, path});
  }
  const auto& table = open_app_table();
  const auto row = std::ranges::find(table, app_id, &OpenAppSpec::id);
  if (row == table.end())
    return std::unexpected(owd::bad_request("未知的打开方式 '" + std::string(app_id) + "'"));
  const auto program = find_open_app_command(desktop, row->command);
  // This holds for "explorer" too: without xdg-open on the path it is refused even when a browser
  // object could show the file.
  if (!program) return std::unexpected(owd::bad_request("'" + std::string(row->name) + "' 未在本机检测到"));
  if (row->id == "explorer") {
    // Without a browser object the containing folder is opened, with no file selected.
    if (!desktop.browser) return launch(row->name, {*program, target->parent_path().string()});
    if (auto shown = desktop.browser->show_item(*target); !shown)
      return std::unexpected(
          owd::bad_request("启动 '" + std::string(row->name) + "' 失败：" + shown.error().text()));
    return {};
  }
  return launch(row->name, {*program, path});
}

std::vector<std::filesystem::path> default_application_dirs() {
  std::vector<std::filesystem::path> dirs;
  const std::string home = owd::env_or("HOME", "");
  // With neither XDG_DATA_HOME nor HOME set this stays empty and no per-user directory is added.
  // When there is one, it comes first and so wins in desktop_entry_icon.
  const std::string data_home = owd::env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!data_home.empty()) dirs.emplace_back(std::filesystem::path(data_home) / "applications");
  const std::string data_dirs = owd::env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t from = 0;
  // The default text has 27 characters: the parts are 0 to 16 and 17 to 27, then from becomes 28
  // and the loop ends. Empty and relative parts are dropped below.
  while (from <= data_dirs.size()) {
    auto end = data_dirs.find(':', from);
    if (end == std::string::npos) end = data_dirs.size();
    const std::string dir = data_dirs.substr(from, end - from);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(std::filesystem::path(dir) / "applications");
    from = end + 1;
  }
  return dirs;
}

std::optional<std::string> desktop_entry_icon(const std::vector<std::filesystem::path>& dirs,
                                              std::string_view command, const std::filesystem::path& found) {
  for (const auto& dir : dirs) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // The first match wins, so sorting keeps the choice independent of the order in which the
    // directory is read.
    std::ranges::sort(files);
    for (const auto& file : files) {
      const auto entry = owd::read_desktop_entry(file);
      // An entry without an icon is passed over even if it runs the command, so a later entry can
      // still supply one.
      if (!entry || entry->type != "Application" || entry->icon.empty()) continue;
      if (owd::runs(owd::exec_program(entry->exec), command, found) ||
          owd::runs(owd::exec_program(entry->try_exec), command, found))
        return entry->icon;
    }
  }
  return std::nullopt;
}

std::optional<std::string> OpenAppIconCache::icon(const OpenWithDesktop& desktop, std::string_view id) {
  {
    // Held only for the lookup. Rendering can wait on the main thread, and keeping the lock
    // through it would stall requests for other icons.
    std::lock_guard hold(icon_cache_lock_);
    // A stored empty result is a hit too, so an application installed later shows no icon until
    // the process restarts if its id was asked for before.
    if (auto it = icons_.find(id); it != icons_.end()) return it->second;
  }
  // Looked up outside the lock: two first requests may both look, the later store wins.
  std::optional<std::string> icon;
  const auto& table = open_app_table();
  if (const auto row = std::ranges::find(table, id, &OpenAppSpec::id); row != table.end()) {
    // The file manager uses a fixed icon name, with no search for its command or a desktop entry.
    if (row->id == "explorer") {
      icon = owd::rendered_icon(desktop, owd::kFileManagerIcon);
    } else if (const auto found = find_open_app_command(desktop, row->command)) {
      const auto dirs = desktop.application_dirs ? *desktop.application_dirs : default_application_dirs();
      if (const auto name = desktop_entry_icon(dirs, row->command, *found))
        icon = owd::rendered_icon(desktop, *name);
    }
  }
  std::lock_guard hold(icon_cache_lock_);
  // Stored whatever the outcome, so failed lookups are not repeated.
  icons_[std::string(id)] = icon;
  return icon;
}

}  // namespace agent::app
