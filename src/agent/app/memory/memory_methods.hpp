// The agent application's eight memory methods behind the workbench's memory page: the projects
// with memory, one project's facts, one fact or the index, the two switches, and opening a fact
// in an application of this computer with the list and icons of those applications.
//
// They keep no state but the icon cache. Every one blocks on the file system (the icons also on
// the main thread): callers on the runtime reach them through the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/memory/open_with.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class WorkspaceRegistry;

// The services the methods use, as the application holds them.
struct MemoryServices {
  std::optional<std::filesystem::path> data_root;  // absent: "数据目录未启用，记忆功能不可用"
  std::shared_ptr<WorkspaceRegistry> registry;     // the known workspaces, when assembled
  OpenWithDesktop desktop;
  std::shared_ptr<OpenAppIconCache> icons;  // one for the process
};

// {"enabled","extraction_enabled"}.
AppResult<base::Json> get_memory_config(const MemoryServices& services);
// Turning the memory on turns extraction on too; `use` is kept. Io when the file cannot be written.
AppResult<base::Json> set_memory_config(const MemoryServices& services, bool enabled);
// {"projects": [{"key","name","count","updated_at"}…], "current": id or null}: the registry's
// workspaces first (with or without memory), then stored projects that no workspace names.
AppResult<base::Json> list_memory_projects(const MemoryServices& services);
// {"entries": [...]}: empty while the memory is not in use.
AppResult<base::Json> list_memory_entries(const MemoryServices& services, std::string_view key);
// One fact or the index with "content", whatever the switches say.
AppResult<base::Json> read_memory_entry(const MemoryServices& services, std::string_view key,
                                        std::string_view id);
// {"apps": [{"id","name"}…]}.
AppResult<base::Json> list_memory_open_apps(const MemoryServices& services);
// {"icons": {id: data URL…}}, for the listed applications that have one.
AppResult<base::Json> get_memory_app_icons(const MemoryServices& services);
// {"opened": true}.
AppResult<base::Json> open_memory_with(const MemoryServices& services, std::string_view key,
                                       std::string_view id, std::string_view app_id);

}  // namespace agent::app
