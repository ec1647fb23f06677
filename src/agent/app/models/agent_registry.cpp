/*
 * Merges agent definitions from the agents file and from runtime sets into one list, and writes
 * the user's changes back. A change checks the name, takes file_lock_, reads the file through
 * read_agents_file_strict, edits that fresh copy, saves it and then updates memory, so other edits
 * made to the file since the load survive the save. The runtime setters replace one set in memory,
 * and the plug-in refresh may also prune the file. Whatever alters a list ends in
 * rebuild_agent_specs, which hands the new list to the shared AgentSpecList. Loading is lenient
 * where changing is strict: damage leaves the built-ins.
 */
#include "agent/app/models/agent_registry.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "agent/app/models/runtime_agent_sets.hpp"
#include "base/atomic_file.hpp"
#include "base/exception_text.hpp"
#include "base/os_error.hpp"
#include "base/settings_name.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace agent_registry_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError not_found(std::string text) { return AppError{AppErrorKind::NotFound, std::move(text)}; }

// Runs a change; an exception thrown inside it (its locks released on the way out) is its error.
template <class F>
auto run_guarded(F&& change) -> decltype(change()) {
  // Only exceptions derived from std::exception are turned into a result. The lambdas passed in
  // spell out their return type, because they return both std::unexpected and plain values and the
  // type could not be deduced.
  try {
    return change();
  } catch (const std::exception& e) {
    return std::unexpected(AppError{AppErrorKind::Agent, base::exception_text(e)});
  }
}

// Accepts ASCII only, whatever the locale: "my_agent2" passes, while "", "_x", "2x" and "myAgent"
// fail.
bool is_snake_case(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_builtin_name(std::string_view name) {
  const auto builtins = builtin_subagent_profiles();
  return std::ranges::any_of(builtins, [&](const AgentSpec& spec) { return spec.name == name; });
}

// The starting set for both runtime filters, so a plug-in or workspace agent is checked against
// the built-in names before any other source is added.
AgentNameSet builtin_names() {
  AgentNameSet names;
  collect_agent_names(names, builtin_subagent_profiles());
  return names;
}

}  // namespace agent_registry_detail

bool is_builtin_agent_name(std::string_view name) { return agent_registry_detail::is_builtin_name(name); }

std::vector<AgentSpec> AgentSpecList::snapshot() const {
  std::shared_lock lock(specs_lock_);
  return specs_;
}

void AgentSpecList::replace(std::vector<AgentSpec> specs) {
  std::unique_lock lock(specs_lock_);
  // The swap keeps the exclusive lock short: the old list ends up in the parameter, which is
  // destroyed after the lock is released.
  specs_.swap(specs);
}

namespace agent_registry_detail {

// The file's custom agents with each name once (its first entry); the text, with every later entry,
// is kept beside the file, and the line says so. What was kept and said when a name repeated.
std::optional<base::RepeatedIds> keep_first_agents(const std::filesystem::path& path, std::string_view text,
                                                   AgentsFile& file) {
  // A save takes a name without its surrounding spaces: "twin " is the agent "twin" too.
  auto repeated = base::drop_repeated_ids(
      file.custom, [](const AgentSpec& spec) { return base::trim_unicode_space(spec.name); });
  // Nothing repeated means no copy and no diagnostic; callers read the empty result as "the file
  // was already unique".
  if (repeated.empty()) return std::nullopt;
  std::filesystem::path backup = path;
  // The extension is replaced, not appended to: "agents.json" loses ".json" and gains ".json.bad",
  // giving "agents.json.bad". Every place that looks for the copy builds the name this way, so
  // they must change together.
  backup.replace_extension("json.bad");
  auto kept = base::keep_repeated_ids(path, text, backup, std::move(repeated), "名称");
  store_diagnostic("[agents] " + kept.line);
  return kept;
}

}  // namespace agent_registry_detail

AppResult<AgentsFile> read_agents_file_strict(const std::filesystem::path& path) {
  auto file = base::read_stored_file(path);
  if (!file)
    return std::unexpected(AppError{AppErrorKind::Agent, "agents.json 读取失败：" + file.error().message});
  // A missing file yields empty records, so the first save can create it; only a file that exists
  // and cannot be read or parsed blocks a change.
  if (!*file) return AgentsFile{};
  // The mark has to go before decoding, since the decoder allows only whitespace around the value.
  base::drop_byte_order_mark(**file);
  auto parsed = decode_agents_file(base::as_bytes(**file));
  if (!parsed)
    return std::unexpected(
        AppError{AppErrorKind::Agent, "agents.json 损坏（" + parsed.error().display() +
                                          "）——为避免覆盖丢失已拒绝保存；请手工修复或删除该文件"});
  // The save that follows writes each name once: the later entries stay in the copy, and without
  // one the file is not written over.
  if (auto kept = agent_registry_detail::keep_first_agents(path, **file, *parsed);
      kept && !kept->refused.empty())
    return std::unexpected(AppError{AppErrorKind::Io, std::move(kept->refused)});  // said as it stands
  return std::move(*parsed);
}

// Does something only while the note lists repeated names and has no copy named yet, so calling it
// again after success returns at once. On failure the note stays as it was and a later call tries
// again.
void AgentRegistry::keep_copy_when_missing() const {
  const auto note_as = [this](base::SetAsideFile aside) {
    std::lock_guard hold(set_aside_lock_);
    set_aside_ = std::move(aside);
  };
  // Works on a copy taken under set_aside_lock_ and released again; note_as takes the same
  // non-recursive mutex, so holding it across this method would deadlock.
  std::optional<base::SetAsideFile> note = set_aside();
  if (!note || note->repeated.empty() || !note->kept_as.empty()) return;
  // Keeps the registry's own saves out between reading the text and copying it; a save in that gap
  // would write each name once and drop the later entries.
  std::lock_guard file_guard(file_lock_);
  std::filesystem::path backup = path_;
  backup.replace_extension("json.bad");
  auto stored = base::read_stored_file(path_);
  if (!stored || !*stored) return;
  base::drop_byte_order_mark(**stored);
  auto parsed = decode_agents_file(base::as_bytes(**stored));
  if (!parsed) return;
  // The repeats are still in the file, so the copy is attempted here. The edited `parsed` is
  // thrown away: this path leaves writing the file to the next save.
  if (auto kept = agent_registry_detail::keep_first_agents(path_, **stored, *parsed)) {
    if (kept->refused.empty()) note_as(std::move(kept->note));
    return;
  }
  // No repeats are left, as after a save that dropped them, and such a save goes ahead only once
  // the copy is kept. symlink_status does not follow links, so a link under the backup name does
  // not count as the copy.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(backup, ec))) return;
  note->kept_as = backup.filename().string();
  note_as(std::move(*note));
}

// Takes no list locks, as no other thread can know the object yet. plugin_overrides of the file is
// not kept here: refresh_runtime_agents reads it again when plug-in agents arrive.
AgentRegistry::AgentRegistry(std::filesystem::path agents_file_path, const AgentsFile& file)
    : path_(std::move(agents_file_path)),
      specs_(std::make_shared<AgentSpecList>()),
      custom_(file.custom),
      overrides_(file.builtin_overrides) {
  rebuild_agent_specs();
}

// Takes no lock itself; the caller holds file_lock_ from its read to this write, otherwise a
// change made in between would be overwritten.
AppResult<void> AgentRegistry::save_agents_file(const AgentsFile& file) const {
  const std::string text = write_agents_file(file);
  if (auto written = base::write_atomic(path_, base::as_bytes(text)); !written)
    return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
  return {};
}

// Call it only after the save succeeded, and with neither list lock held. A reader of custom_ may
// see the new agents a moment before the effective list has them, but that list itself switches in
// one step.
void AgentRegistry::apply_agents_file(const AgentsFile& file) {
  {
    std::unique_lock lock(custom_lock_);
    custom_ = file.custom;
  }
  {
    std::unique_lock lock(overrides_lock_);
    overrides_ = file.builtin_overrides;
  }
  rebuild_agent_specs();
}

// Takes the read lock of each list in turn, so the caller must have released any write lock on
// them; std::shared_mutex is not recursive. The order of the inserts is the precedence order, and
// names are not made unique here.
void AgentRegistry::rebuild_agent_specs() {
  std::map<std::string, BuiltinOverride> overrides;
  {
    // The overrides are copied so that the built-in profiles are built without holding the lock.
    std::shared_lock lock(overrides_lock_);
    overrides = overrides_;
  }
  std::vector<AgentSpec> specs = apply_builtin_overrides(builtin_subagent_profiles(), overrides);
  {
    std::shared_lock lock(custom_lock_);
    specs.insert(specs.end(), custom_.begin(), custom_.end());
  }
  {
    std::shared_lock lock(team_lock_);
    specs.insert(specs.end(), team_agents_.begin(), team_agents_.end());
  }
  {
    std::shared_lock lock(plugin_lock_);
    for (const auto& [plugin, agents] : plugin_agents_)
      specs.insert(specs.end(), agents.begin(), agents.end());
  }
  {
    std::shared_lock lock(ws_lock_);
    specs.insert(specs.end(), ws_agents_.begin(), ws_agents_.end());
  }
  specs_->replace(std::move(specs));
}

AppResult<void> AgentRegistry::save_custom_agent(AgentSpec spec) {
  using namespace agent_registry_detail;
  return run_guarded([&]() -> AppResult<void> {
    spec.name = std::string(base::trim_unicode_space(spec.name));
    // A reference into `spec`, valid for the checks and the search below but not once `spec` has
    // been moved into the file's list.
    const std::string& name = spec.name;
    if (!is_snake_case(name))
      return std::unexpected(
          bad_request("名称「" + name + "」无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）"));
    if (is_builtin_name(name))
      return std::unexpected(bad_request("名称「" + name + "」与内置子智能体冲突，换一个"));
    if (runtime_plugin_agent_lookup(name))
      return std::unexpected(bad_request("名称「" + name + "」由插件携带，随插件启停，不能单独创建"));
    if (base::trim_unicode_space(spec.title).empty()) return std::unexpected(bad_request("显示名不能为空"));

    // The name checks come first, so a refused request neither waits for the file lock nor reads
    // the file.
    std::lock_guard file_guard(file_lock_);
    auto file = read_agents_file_strict(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    // Stored names are trimmed for the comparison, so saving "twin" replaces a hand-written "twin
    // " in place. A replaced agent keeps its position and with it its precedence; a new one goes
    // to the end.
    auto same = std::ranges::find_if(
        file->custom, [&](const AgentSpec& stored) { return base::trim_unicode_space(stored.name) == name; });
    if (same != file->custom.end())
      *same = std::move(spec);
    else
      file->custom.push_back(std::move(spec));
    if (auto saved = save_agents_file(*file); !saved) return saved;
    apply_agents_file(*file);
    return {};
  });
}

AppResult<void> AgentRegistry::set_builtin_override(std::string_view name, std::optional<std::string> model,
                                                    bool enabled) {
  using namespace agent_registry_detail;
  return run_guarded([&]() -> AppResult<void> {
    if (!is_builtin_name(name)) return std::unexpected(not_found("内置子智能体 '" + std::string(name) + "'"));
    std::lock_guard file_guard(file_lock_);
    auto file = read_agents_file_strict(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    // Replaces the whole override or adds one: passing no model removes an earlier model choice,
    // it does not keep it.
    file->builtin_overrides[std::string(name)] = BuiltinOverride{std::move(model), enabled};
    if (auto saved = save_agents_file(*file); !saved) return saved;
    apply_agents_file(*file);
    return {};
  });
}

// Memory is patched directly instead of through apply_agents_file, which does not handle
// plugin_overrides. The model has to reach both the file, for later refreshes, and the loaded
// plug-in agents, for the list in use now.
AppResult<void> AgentRegistry::set_plugin_agent_model(std::string_view name,
                                                      std::optional<std::string> model) {
  using namespace agent_registry_detail;
  return run_guarded([&]() -> AppResult<void> {
    if (!runtime_plugin_agent_lookup(name))
      return std::unexpected(not_found("插件子智能体 '" + std::string(name) + "'"));
    std::lock_guard file_guard(file_lock_);
    auto file = read_agents_file_strict(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    // Copied, not moved, because the loop below assigns the same model again. An empty model is
    // stored as an entry of its own, not erased.
    file->plugin_overrides[std::string(name)] = model;
    if (auto saved = save_agents_file(*file); !saved) return saved;
    {
      std::unique_lock lock(plugin_lock_);
      for (auto& [plugin, agents] : plugin_agents_) {
        for (auto& agent : agents) {
          if (agent.name == name) agent.model = model;
        }
      }
    }
    // Must stay outside the block above: the rebuild takes plugin_lock_ for reading and would
    // deadlock under the write lock.
    rebuild_agent_specs();
    return {};
  });
}

AppResult<void> AgentRegistry::delete_custom_agent(std::string_view name) {
  using namespace agent_registry_detail;
  return run_guarded([&]() -> AppResult<void> {
    if (is_builtin_name(name)) return std::unexpected(bad_request("内置子智能体不可删除"));
    if (runtime_plugin_agent_lookup(name))
      return std::unexpected(bad_request("该子智能体由插件携带，卸载插件即移除，不能单独删除"));
    std::lock_guard file_guard(file_lock_);
    auto file = read_agents_file_strict(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto removed =
        std::erase_if(file->custom, [&](const AgentSpec& spec) { return spec.name == name; });
    // Leaves before the save, so an unknown name does not rewrite the file.
    if (removed == 0) return std::unexpected(not_found("子智能体 '" + std::string(name) + "'"));
    if (auto saved = save_agents_file(*file); !saved) return saved;
    apply_agents_file(*file);
    return {};
  });
}

// Searches all three parts of the file and empties the matching models; the agents and override
// entries themselves stay, so an override that disables a built-in still does.
AppResult<bool> AgentRegistry::clear_agent_model_references(std::string_view provider_id) {
  using namespace agent_registry_detail;
  return run_guarded([&]() -> AppResult<bool> {
    std::lock_guard file_guard(file_lock_);
    auto file = read_agents_file_strict(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    bool changed = false;
    const auto clear = [&](std::optional<std::string>& model) {
      // The whole string must be equal: for the provider "abc", a model "abc" is cleared and
      // "abcd" is kept.
      if (model && *model == provider_id) {
        model.reset();
        changed = true;
      }
    };
    for (auto& spec : file->custom) clear(spec.model);
    for (auto& [name, entry] : file->builtin_overrides) clear(entry.model);
    for (auto& [name, model] : file->plugin_overrides) clear(model);
    // With no match the file is not written and the list is not rebuilt.
    if (!changed) return false;
    if (auto saved = save_agents_file(*file); !saved) return std::unexpected(std::move(saved.error()));
    apply_agents_file(*file);
    return true;
  });
}

AppResult<void> AgentRegistry::save_agent(AgentSpec spec) {
  using namespace agent_registry_detail;
  // An own copy, because parts of `spec` are moved out while the name is still needed. For a
  // built-in only the model and the enabled switch are used, for a plug-in agent only the model;
  // other edited fields in the request are ignored.
  const std::string name(base::trim_unicode_space(spec.name));
  if (is_builtin_name(name)) return set_builtin_override(name, std::move(spec.model), spec.enabled);
  if (runtime_plugin_agent_lookup(name)) return set_plugin_agent_model(name, std::move(spec.model));
  spec.builtin = false;
  return save_custom_agent(std::move(spec));
}

void AgentRegistry::refresh_runtime_agents(PluginAgentMap agents_by_plugin,
                                           const std::set<std::string>& declared_names) {
  using namespace agent_registry_detail;
  // Held to the end, because the overrides read first are written back in pruned form; a model
  // saved in between would be lost.
  std::lock_guard file_guard(file_lock_);
  std::map<std::string, std::optional<std::string>> overrides;
  // If the file is missing or cannot be read the map stays empty: the agents are admitted without
  // overrides, nothing is pruned and the file is left alone.
  if (auto file = read_agents_file_strict(path_)) overrides = std::move(file->plugin_overrides);

  // Workspace agents are not counted as taken: they rank below plug-in agents and are filtered
  // against them in set_runtime_ws_agents.
  AgentNameSet taken = builtin_names();
  {
    std::shared_lock custom(custom_lock_);
    std::shared_lock team(team_lock_);
    collect_agent_names(taken, custom_);
    collect_agent_names(taken, team_agents_);
  }
  PluginAgentMap admitted;
  for (auto& [plugin, agents] : agents_by_plugin) {
    auto kept = filter_plugin_agents(agents, taken, overrides);
    // A plug-in left with no agents gets no entry in the map.
    if (!kept.empty()) admitted.emplace(plugin, std::move(kept));
  }

  // Runs after the filter has used the overrides, since the map is moved away below. With
  // overrides for "a" and "b" and only "a" declared, "b" is erased and the file is written; a
  // disabled plug-in still declares its names and keeps its choices.
  const auto pruned =
      std::erase_if(overrides, [&](const auto& entry) { return !declared_names.contains(entry.first); });
  if (pruned != 0) {
    // Read again because the first result is gone by now; only plugin_overrides is replaced, the
    // other parts go back as read. The refresh of memory goes on even if this save fails.
    if (auto file = read_agents_file_strict(path_)) {
      file->plugin_overrides = std::move(overrides);
      (void)save_agents_file(*file);
    }
  }
  {
    std::unique_lock lock(plugin_lock_);
    plugin_agents_ = std::move(admitted);
  }
  rebuild_agent_specs();
}

void AgentRegistry::set_runtime_team_agents(std::vector<AgentSpec> agents) {
  {
    std::unique_lock lock(team_lock_);
    team_agents_ = std::move(agents);
  }
  rebuild_agent_specs();
}

// The lowest-ranking source, so names from all the others are collected first. The read locks end
// before admission, which leaves only the final replacement under ws_lock_.
void AgentRegistry::set_runtime_ws_agents(std::vector<AgentSpec> agents) {
  using namespace agent_registry_detail;
  AgentNameSet taken = builtin_names();
  {
    std::shared_lock custom(custom_lock_);
    std::shared_lock team(team_lock_);
    std::shared_lock plugin(plugin_lock_);
    collect_agent_names(taken, custom_);
    collect_agent_names(taken, team_agents_);
    for (const auto& [name, list] : plugin_agents_) collect_agent_names(taken, list);
  }
  auto admitted = admit_workspace_agents(agents, taken);
  {
    std::unique_lock lock(ws_lock_);
    ws_agents_ = std::move(admitted);
  }
  rebuild_agent_specs();
}

std::vector<AgentSpec> AgentRegistry::custom_agents_snapshot() const {
  std::shared_lock lock(custom_lock_);
  return custom_;
}

// Compares the stored name exactly and ignores whether the agent is enabled. The result is a copy,
// so it outlives the lock.
std::optional<AgentSpec> AgentRegistry::find_custom_agent(std::string_view name) const {
  std::shared_lock lock(custom_lock_);
  const auto found = std::ranges::find(custom_, name, &AgentSpec::name);
  if (found == custom_.end()) return std::nullopt;
  return *found;
}

std::vector<AgentSpec> AgentRegistry::runtime_team_agents() const {
  std::shared_lock lock(team_lock_);
  return team_agents_;
}

PluginAgentMap AgentRegistry::runtime_plugin_agents() const {
  std::shared_lock lock(plugin_lock_);
  return plugin_agents_;
}

std::vector<std::string> AgentRegistry::runtime_plugin_agent_names() const {
  std::shared_lock lock(plugin_lock_);
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return app::runtime_plugin_agent_names(plugin_agents_);
}

std::vector<AgentSpec> AgentRegistry::runtime_ws_agents() const {
  std::shared_lock lock(ws_lock_);
  return ws_agents_;
}

// Finds admitted agents only, disabled ones included; a name that the refresh filtered out is not
// found. The lock is released on return, so callers can take plugin_lock_ for writing afterwards.
bool AgentRegistry::runtime_plugin_agent_lookup(std::string_view name) const {
  std::shared_lock lock(plugin_lock_);
  for (const auto& [plugin, agents] : plugin_agents_) {
    if (std::ranges::any_of(agents, [&](const AgentSpec& spec) { return spec.name == name; })) return true;
  }
  return false;
}

std::shared_ptr<AgentRegistry> load_agents_file(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kAgentsFileName;
  AgentsFile file;
  std::optional<base::SetAsideFile> set_aside;
  // A read error matches neither branch below, so `file` stays empty, nothing is renamed and no
  // damage is reported.
  auto read = base::read_settings_file(path);
  // A FIFO, a socket, a device or a folder in the file's place is damaged like a file that does
  // not parse, and its name is freed so that the next save can write the file; a file that cannot
  // be opened (no access) stays where it is.
  std::optional<std::string> damage;
  base::SettingsDamage kind = base::SettingsDamage::Unparsable;
  if (read && read->refused) {
    damage = std::move(read->refused);
    kind = base::SettingsDamage::Refused;
  } else if (read && read->text) {
    base::drop_byte_order_mark(*read->text);
    if (auto parsed = decode_agents_file(base::as_bytes(*read->text))) {
      file = std::move(*parsed);
      // Memory starts with the first entry of each name while the file keeps its repeats until the
      // next save. The note is stored even when the copy failed, which is what lets
      // keep_copy_when_missing try again.
      if (auto kept = agent_registry_detail::keep_first_agents(path, *read->text, file))
        set_aside = std::move(kept->note);
    } else {
      damage = parsed.error().display();
    }
  }
  if (damage) {
    std::filesystem::path backup = path;
    backup.replace_extension("json.bad");
    const base::FreedName freed = base::free_settings_name(path, backup, kind);
    set_aside = base::set_aside_file(path, freed);
    const std::string what = kind == base::SettingsDamage::Refused ? "无法读取" : "解析失败";
    // The name may not have been freed by a move; the diagnostic then gives the step's own
    // description instead of a backup path.
    const std::string outcome = freed.step == base::FreedName::Step::Moved
                                    ? "原文件备份→" + freed.moved_to.string()
                                    : freed.description();
    store_diagnostic("[agents] agents.json " + what + "，降级只用内置两条（" + outcome + "）：" + *damage);
  }
  auto registry = std::make_shared<AgentRegistry>(path, file);
  if (set_aside) registry->set_set_aside(std::move(*set_aside));
  return registry;
}

}  // namespace agent::app
