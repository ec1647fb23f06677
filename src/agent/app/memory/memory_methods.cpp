/*
 * Answers memory requests with JSON built from the configuration, the stored entries, the
 * workspace registry and the desktop's applications. Each function takes what it needs from
 * MemoryServices, calls the store or desktop helpers and passes their errors on unchanged. Those
 * that touch stored memory first go through data_root_or_err, so a missing data directory gives
 * the same BadRequest everywhere; the two application queries work without one. Registry and icon
 * source are optional, and their absence only makes an answer poorer.
 */
#include "agent/app/memory/memory_methods.hpp"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_project_map.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"

namespace agent::app {

namespace memory_methods_detail {

// Returns a copy of the path, so callers hold their own root for the rest of the request.
AppResult<std::filesystem::path> data_root_or_err(const MemoryServices& services) {
  if (!services.data_root)
    return std::unexpected(AppError{AppErrorKind::BadRequest, "数据目录未启用，记忆功能不可用"});
  return *services.data_root;
}

base::Json project_json(std::string_view key, std::string_view name, std::size_t count,
                        std::string_view updated_at) {
  base::Json out = base::Json::object();
  out["key"] = key;
  out["name"] = name;
  out["count"] = count;
  out["updated_at"] = updated_at;
  return out;
}

}  // namespace memory_methods_detail

namespace mmx = memory_methods_detail;

// Reports the two stored switches as they are, not the combined in_use() result that other
// functions act on.
AppResult<base::Json> get_memory_config(const MemoryServices& services) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  const auto config = load_memory_config(*root);
  return base::Json{{"enabled", config.enabled}, {"extraction_enabled", config.extraction_enabled}};
}

AppResult<base::Json> set_memory_config(const MemoryServices& services, bool enabled) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  // Loaded before the change so that the other settings survive the save.
  auto config = load_memory_config(*root);
  config.enabled = enabled;
  // Switching the memory on also switches the extraction on, even if it was off before. Switching
  // it off leaves that flag alone, so the reply can be enabled false with extraction_enabled true.
  if (enabled) config.extraction_enabled = true;
  if (auto saved = save_memory_config(*root, config); !saved) return std::unexpected(saved.error());
  return base::Json{{"enabled", enabled}, {"extraction_enabled", config.extraction_enabled}};
}

// Merges registered workspaces with the projects found on disk. With w1 and w2 registered and w2
// and w9 on disk, the result is w1 with count 0, w2 with its stored count, then w9 under its key
// as name.
AppResult<base::Json> list_memory_projects(const MemoryServices& services) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  struct Known {
    std::string id, name;
  };
  std::vector<Known> known;
  // Stays null without a registry or when the view names no current workspace with a string id.
  base::Json current = nullptr;
  if (services.registry) {
    const base::Json view = services.registry->workspaces_view();
    std::set<std::string, std::less<>> seen;
    if (const auto list = view.find("workspaces"); list != view.end() && list->is_array()) {
      for (const auto& item : *list) {
        const auto id = item.find("id");
        // On a value that is not an object find returns end(), so calling it before the type test
        // does no harm.
        if (!item.is_object() || id == item.end() || !id->is_string()) continue;
        const auto& text = id->get_ref<const std::string&>();
        // The first item with an id wins; a repeated one would otherwise be listed again with
        // count 0, as its summary is erased below.
        if (!seen.insert(text).second) continue;
        const auto name = item.find("name");
        known.push_back({text, name != item.end() && name->is_string() ? name->get<std::string>() : text});
      }
    }
    if (const auto cur = view.find("current"); cur != view.end() && cur->is_object()) {
      if (const auto id = cur->find("id"); id != cur->end() && id->is_string()) current = *id;
    }
  }
  const auto stored = list_memory_projects_on_disk(*root);
  auto by_key = memory_summaries_by_key(stored);
  base::Json projects = base::Json::array();
  for (const auto& workspace : known) {
    const auto it = by_key.find(workspace.id);
    if (it == by_key.end()) {
      projects.push_back(mmx::project_json(workspace.id, workspace.name, 0, ""));
      continue;
    }
    projects.push_back(
        mmx::project_json(workspace.id, workspace.name, it->second.count, it->second.updated_at));
    // What remains in `by_key` after this loop is exactly what no workspace claimed, which the
    // next loop uses as its filter.
    by_key.erase(it);
  }
  // The projects of no registered workspace, in the listing's order.
  for (const auto& project : stored) {
    if (!by_key.contains(project.key)) continue;
    projects.push_back(mmx::project_json(project.key, project.key, project.count, project.updated_at));
  }
  return base::Json{{"projects", std::move(projects)}, {"current", std::move(current)}};
}

AppResult<base::Json> list_memory_entries(const MemoryServices& services, std::string_view key) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  base::Json entries = base::Json::array();
  // While the memory is not in use the reply is an empty list and not an error, and the key is not
  // looked at.
  if (load_memory_config(*root).in_use()) {
    auto scanned = scan_memory_entries(*root, key);
    if (!scanned) return std::unexpected(scanned.error());
    for (const auto& entry : *scanned) entries.push_back(memory_entry_json(entry, false));
  }
  return base::Json{{"entries", std::move(entries)}};
}

AppResult<base::Json> read_memory_entry(const MemoryServices& services, std::string_view key,
                                        std::string_view id) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  auto entry = load_memory_entry(*root, key, id);
  if (!entry) return std::unexpected(entry.error());
  return memory_entry_json(*entry, true);
}

AppResult<base::Json> list_memory_open_apps(const MemoryServices& services) {
  return base::Json{{"apps", open_apps_json(list_available_open_apps(services.desktop))}};
}

AppResult<base::Json> get_memory_app_icons(const MemoryServices& services) {
  base::Json icons = base::Json::object();
  // Without an icon source the object stays empty; an application that yields no icon is left out,
  // so a caller must expect ids without an entry.
  if (services.icons) {
    for (const auto& app : list_available_open_apps(services.desktop)) {
      if (auto icon = services.icons->icon(services.desktop, app.id))
        icons[std::string(app.id)] = std::move(*icon);
    }
  }
  return base::Json{{"icons", std::move(icons)}};
}

AppResult<base::Json> open_memory_with(const MemoryServices& services, std::string_view key,
                                       std::string_view id, std::string_view app_id) {
  auto root = mmx::data_root_or_err(services);
  if (!root) return std::unexpected(root.error());
  // The reply carries no detail: success is always the same object, and a failure arrives as the
  // helper's error.
  if (auto opened = open_memory_target_with(services.desktop, *root, key, id, app_id); !opened)
    return std::unexpected(opened.error());
  return base::Json{{"opened", true}};
}

}  // namespace agent::app
