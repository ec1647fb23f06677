// The four custom command methods of the workbench's settings page: the list of every custom and
// plug-in command with its state, saving, deleting and switching a command. The file rules are the
// command registry's; these choose the scope, guard the built-in names and shape the replies.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/app/skills/command_files.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "agent/app/skills/skill_methods.hpp"

namespace agent::app {

// {"name","description","argumentHint","skills","disableNoninteractive","source","path","disabled",
// "editable","body"} per command; a workspace command is not editable and shows no body.
base::Json command_rows_json(std::vector<UserCommand> commands);

// What the methods read, as the application provides it. `locations` is none without a data root;
// `installed_plugins` is empty without a market; `workspace_plugins` answers the plug-ins found in
// a workspace (none without a market).
struct CommandServices {
  std::optional<UserCommandLocations> locations;
  std::function<std::vector<InstalledPlugin>()> installed_plugins;
  std::function<std::vector<InstalledPlugin>(const std::filesystem::path&)> workspace_plugins;
};

class CommandMethods {
 public:
  explicit CommandMethods(CommandServices services) : services_(std::move(services)) {}

  // {"commands": [...]} sorted by name (stable); never fails.
  base::Json commands_list(const ScopeInputs& scope) const;
  // {"path": ...}. `ws_root` is the registered workspace the request named, resolved by the caller
  // (its error is answered unchanged; none for the user level).
  MethodResult commands_save(
      const CommandDraft& draft,
      const std::expected<std::optional<std::filesystem::path>, AppError>& ws_root) const;
  MethodResult commands_delete(std::string_view name) const;                // {"ok": true}
  MethodResult commands_toggle(std::string_view path, bool enabled) const;  // {"ok": true}

 private:
  CommandServices services_;
};

}  // namespace agent::app
