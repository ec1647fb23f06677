/*
 * Answers list, save, delete and toggle requests for custom commands as JSON. Listing merges the
 * command files with the commands of installed and workspace plugins into one array sorted by
 * name; the three changes go through the command file functions and turn their error text into a
 * bad request. The services are optional: without locations, listing leaves the file commands out,
 * while the changes are refused.
 */
#include "agent/app/skills/command_methods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/skills/command_expand.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace command_methods_detail {

std::unexpected<AppError> bad_request(std::string text) {
  return std::unexpected(AppError{AppErrorKind::BadRequest, std::move(text)});
}

base::Json plugin_row(const PluginCommand& command, const std::optional<std::string>& ws) {
  base::Json row = base::Json::object();
  row["name"] = command.name;
  row["description"] = command.description;
  row["source"] = ws ? "workspace" : "plugin";
  row["plugin"] = command.plugin;
  if (ws) row["ws"] = *ws;
  row["disabled"] = false;
  row["editable"] = false;
  return row;
}

// Null for a row without "name" and for a name that is not a string, since get_ptr answers null on
// a type mismatch; the sort in commands_list relies on this.
const std::string* name_of(const base::Json& row) {
  const auto it = row.find("name");
  return it != row.end() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace command_methods_detail

base::Json command_rows_json(std::vector<UserCommand> commands) {
  base::Json rows = base::Json::array();
  for (auto& command : commands) {
    // This flag decides the source label, whether the row is editable and whether the body is
    // sent: rows from other directories, the home directory included, carry an empty body.
    const bool user = command.source == CommandSource::User;
    base::Json row = base::Json::object();
    row["name"] = std::move(command.name);
    row["description"] = std::move(command.description);
    row["argumentHint"] = command.argument_hint ? base::Json(*command.argument_hint) : base::Json(nullptr);
    row["skills"] = std::move(command.skills);
    row["disableNoninteractive"] = command.disable_noninteractive;
    row["source"] = user ? "user" : "workspace";
    row["path"] = base::lossy_path_text(command.path);
    row["disabled"] = command.disabled;
    row["editable"] = user;
    // The editor gets the body as it typed it: the file's one empty line after the front matter is
    // the writer's own, and saving writes it again, so a body saved unchanged writes the same file.
    if (user && command.body.starts_with('\n')) command.body.erase(0, 1);
    row["body"] = user ? std::move(command.body) : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json CommandMethods::commands_list(const ScopeInputs& scope) const {
  namespace cmd = command_methods_detail;
  const auto root = request_scope_root(scope);
  base::Json entries = base::Json::array();
  if (services_.locations) entries = command_rows_json(load_user_commands(*services_.locations, root));
  if (services_.installed_plugins) {
    const auto installed = services_.installed_plugins();
    for (const auto& command : plugin_commands(installed))
      entries.push_back(cmd::plugin_row(command, std::nullopt));
  }
  // Needs a root as well: without one there is neither a directory to ask about nor a "ws" value
  // for the rows.
  if (services_.workspace_plugins && root) {
    const auto plugins = services_.workspace_plugins(*root);
    const std::string ws = canonical_path_string(*root);
    for (const auto& command : plugin_commands(plugins)) entries.push_back(cmd::plugin_row(command, ws));
  }
  // Rows of equal name keep the order they were added in: command files, installed plugins,
  // workspace plugins. None is dropped here for sharing a name.
  std::stable_sort(entries.begin(), entries.end(), [](const base::Json& a, const base::Json& b) {
    const auto* an = command_methods_detail::name_of(a);
    const auto* bn = command_methods_detail::name_of(b);
    // Nameless rows sort before named ones and count as equal among themselves, which keeps this
    // the strict weak ordering the sort requires.
    if (!an || !bn) return !an && bn;
    return *an < *bn;
  });
  return base::Json{{"commands", std::move(entries)}};
}

MethodResult CommandMethods::commands_save(
    const CommandDraft& draft,
    const std::expected<std::optional<std::filesystem::path>, AppError>& ws_root) const {
  namespace cmd = command_methods_detail;
  if (is_builtin_command_name(draft.name)) return cmd::bad_request("该名称是内置命令，不能占用");
  if (!services_.locations) return cmd::bad_request("自定义命令未启用");
  // A failed workspace lookup passes on with its own error kind, not as a bad request. A value
  // holding no path means the user's directory.
  if (!ws_root) return std::unexpected(ws_root.error());
  auto path = save_user_command(*services_.locations, draft, *ws_root);
  if (!path) return cmd::bad_request(std::move(path.error()));
  return base::Json{{"path", base::lossy_path_text(*path)}};
}

MethodResult CommandMethods::commands_delete(std::string_view name) const {
  namespace cmd = command_methods_detail;
  if (!services_.locations) return cmd::bad_request("自定义命令未启用");
  // The name is looked up under the user's directory alone, so a command listed from another
  // directory is not deleted through it.
  if (auto done = delete_user_command(services_.locations->commands_dir, name); !done)
    return cmd::bad_request(std::move(done.error()));
  return base::Json{{"ok", true}};
}

MethodResult CommandMethods::commands_toggle(std::string_view path, bool enabled) const {
  namespace cmd = command_methods_detail;
  if (!services_.locations) return cmd::bad_request("自定义命令未启用");
  if (auto done = set_command_enabled(*services_.locations, path, enabled); !done)
    return cmd::bad_request(std::move(done.error()));
  return base::Json{{"ok", true}};
}

}  // namespace agent::app
