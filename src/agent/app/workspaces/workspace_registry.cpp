/*
 * Keeps the list of workspaces and which one is current, and mirrors the list in
 * config/workspaces.json under the data root. Loading reads that file, sets a damaged one aside,
 * makes sure a default workspace exists, derives the current one from the time stamps and writes
 * the list back. Afterwards each change takes the lock exclusively, first secures any entries that
 * were not yet copied, edits the list in memory, saves it and returns the new view. Readers take
 * the lock shared and hand out copies. The current workspace is not stored as such: the newest
 * selection time stands for it, so every change of the current one must also stamp its entry.
 */
#include "agent/app/workspaces/workspace_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/set_aside_note.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/core/agent.hpp"
#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "base/os_error.hpp"
#include "base/settings_name.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_registry_detail {

namespace fs = std::filesystem;

// Shared by the whole process and starting again at 0 with each run, so a ticket alone is unique
// only within one run.
std::atomic<std::uint64_t> workspace_id_counter{0};

StoredTime now() { return StoredTime{std::chrono::system_clock::now()}; }

AppError io_error(const std::error_code& ec) {
  return AppError{AppErrorKind::Io, base::os_error_text(ec.value())};
}
AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// A folder that already exists is no error, so callers can run this on every load and save.
AppResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// The key that picks the current workspace at load: when it was last selected, else created.
base::SystemTime selection_key(const WorkspaceEntry& entry) {
  return entry.last_selected_at ? entry.last_selected_at->at : entry.created_at.at;
}

// Copies the fields, so the result stays valid after the registry lock is released and the entry
// is gone.
WorkspaceRef ref_of(const WorkspaceEntry& entry) {
  return WorkspaceRef{entry.id, entry.name, fs::path(entry.path)};
}

void write_to_stderr(std::string_view line) { store_diagnostic(line); }

// What the registry file holds: its text, nothing when it is absent, or why the thing in its place
// is no file to read (a FIFO, a device, a folder, or a file too long), which makes it damaged.
struct RegistryText {
  // With all three fields unset the file is absent, and loading starts from an empty list without
  // reporting damage.
  std::optional<std::string> text;
  std::optional<std::string> refused;
  // A regular file was read whose content is not UTF-8 (no text then).
  bool not_utf8 = false;
};

AppResult<RegistryText> read_registry_text(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return RegistryText{};
  auto read = base::read_settings_file(file);
  // A read error ends the load instead of counting as damage: the file may be intact, and
  // rebuilding would replace the user's list.
  if (!read) return std::unexpected(AppError{AppErrorKind::Io, read.error().message});
  // A file that is no UTF-8 text still holds the user's workspaces: it is set aside like one that
  // does not parse, instead of keeping the agent from starting.
  if (read->text && !base::is_valid_utf8(*read->text)) return RegistryText{std::nullopt, std::nullopt, true};
  if (read->text) base::drop_byte_order_mark(*read->text);
  return RegistryText{std::move(read->text), std::move(read->refused)};
}

// Where a file that cannot be used as it stands is kept.
fs::path backup_of(const fs::path& file) {
  fs::path backup = file;
  // Replaces ".json" by ".json.corrupt": "workspaces.json" becomes "workspaces.json.corrupt" in
  // the same folder.
  backup.replace_extension("json.corrupt");
  return backup;
}

}  // namespace workspace_registry_detail

namespace wrd = workspace_registry_detail;
namespace fs = std::filesystem;

// Returns the value before the increment, so the first ticket is 0. The atomic step gives
// concurrent callers different numbers without a lock.
std::uint64_t take_workspace_ticket() { return wrd::workspace_id_counter.fetch_add(1); }

// Builds "<prefix>-<nanoseconds>-<ticket>", for example "ws-1700000000000000000-0". The time
// separates runs, the ticket separates ids made at the same clock reading.
std::string new_workspace_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t ticket = take_workspace_ticket();
  // A clock set before 1970 gives a negative count; it is written as 0.
  return std::string(prefix) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(ticket);
}

// Keeps ASCII letters, digits and "-", so "a/b.c" becomes "a_b_c" and no separator or dot reaches
// the folder name. Different ids can map to one name ("a.b" and "a_b"); ids from new_workspace_id
// with the prefix "ws" pass through unchanged and stay distinct.
std::string directory_safe_name(std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char c = id[pos];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
    // One "_" per character: a well-formed sequence counts once, a stray byte on its own.
    const std::size_t length = base::utf8_detail::decode_at(id, pos).second;
    // Moves on by at least one byte, since a length of 0 would keep the loop on the same position
    // forever.
    pos += length == 0 ? 1 : length;
  }
  return out;
}

// Takes no lock itself: the caller must keep `entries` from changing meanwhile. The text is built
// in full before the file is touched, so a list that cannot be written as JSON leaves the old file
// in place.
AppResult<void> save_workspaces_json(const fs::path& file, const std::vector<WorkspaceEntry>& entries) {
  if (auto made = wrd::create_folder(file.parent_path()); !made) return made;
  auto text = write_workspace_list(entries);
  if (!text) return std::unexpected(AppError{AppErrorKind::Json, text.error().text()});
  auto written = base::write_atomic(file, base::as_bytes(*text));
  if (!written) return std::unexpected(AppError{AppErrorKind::Io, written.error().text()});
  return {};
}

WorkspaceRegistry::WorkspaceRegistry(fs::path file, std::vector<WorkspaceEntry> entries,
                                     std::optional<std::string> current)
    : file_(std::move(file)), entries_(std::move(entries)), current_(std::move(current)) {}

// Works in a fixed order: read, set damage aside, ensure the default workspace, choose the current
// one, save. The default has to come before the choice, so that there is always an entry to
// choose.
AppResult<std::shared_ptr<WorkspaceRegistry>> WorkspaceRegistry::load_workspaces_json(
    const fs::path& data_root, const std::optional<fs::path>& initial_folder,
    const WorkspaceDiagnostic& diagnostic) {
  // An empty callback is replaced by the stderr writer, so `say` can be called below without a
  // test.
  const auto say = diagnostic ? diagnostic : WorkspaceDiagnostic(wrd::write_to_stderr);
  const fs::path file = data_root / "config" / "workspaces.json";
  // The default workspace's folder: the one the configuration names (the workbench's `workdir`),
  // on every load, else its usual folder under the data root.
  const fs::path expected_default =
      initial_folder.value_or(data_root / "data" / "workspaces" / kDefaultWorkspaceId);

  std::vector<WorkspaceEntry> entries;
  std::optional<base::SetAsideFile> set_aside;
  std::optional<std::string> unkept_text;
  auto text = wrd::read_registry_text(file);
  if (!text) return std::unexpected(text.error());
  // Refused stands for something at the path that is no file to read; bad UTF-8 and a failed parse
  // both count as Unparsable.
  const base::SettingsDamage kind =
      text->refused ? base::SettingsDamage::Refused : base::SettingsDamage::Unparsable;
  std::optional<std::string> damage = std::move(text->refused);
  if (text->not_utf8) damage = "stream did not contain valid UTF-8";
  if (text->text) {
    auto parsed = read_workspace_list(*text->text);
    if (parsed)
      entries = std::move(*parsed);
    else
      damage = parsed.error().display();
    // A copied or merged file may give one id to two entries: the first is the workspace, the
    // later ones are kept in a copy of the file (the save below writes the list without them);
    // without a copy, no save writes over the file.
    auto repeated = base::drop_repeated_ids(entries, [](const WorkspaceEntry& e) { return e.id; });
    // Stays empty when parsing failed, as `entries` is then empty too, so this branch and the
    // damage branch below do not both run for one load.
    if (!repeated.empty()) {
      auto kept =
          base::keep_repeated_ids(file, *text->text, wrd::backup_of(file), std::move(repeated), "标识");
      set_aside = std::move(kept.note);
      // No copy could be made, so the file on disk is the one place that still has the later
      // entries. Holding its text here blocks the save below and lets keep_copy_locked try again
      // later.
      if (!kept.refused.empty()) unkept_text = std::move(*text->text);
      say("[workspace] " + kept.line);
    }
  }
  if (damage) {
    const fs::path backup = wrd::backup_of(file);
    // The name is freed whatever stands there, so that the save below can write the file.
    const base::FreedName freed = base::free_settings_name(file, backup, kind);
    // Remembered so that the views can tell the user; the message below goes to the diagnostic
    // callback alone.
    set_aside = base::set_aside_file(file, freed);
    say("[workspace] workspaces.json 损坏（" +
        (freed.step == base::FreedName::Step::Moved ? "已备份到 " + freed.moved_to.string()
                                                    : freed.description()) +
        "），从零重建：" + *damage);
  }

  // One time for the whole load, so entries made here carry identical stamps.
  const StoredTime started = wrd::now();
  // Covers a first start, a damaged file and a valid but empty list. The new entry is stamped as
  // selected and, being the only one, becomes current.
  if (entries.empty()) {
    if (auto made = wrd::create_folder(expected_default); !made) return std::unexpected(made.error());
    entries.push_back(WorkspaceEntry{kDefaultWorkspaceId, kDefaultWorkspaceName, expected_default.string(),
                                     WorkspaceKind{workspace_kind::Managed{}}, started, started});
  } else {
    // An entry of kind Local is passed over even if it has the default id, so the path correction
    // below does not touch a folder the user added.
    auto found = std::find_if(entries.begin(), entries.end(), [](const WorkspaceEntry& e) {
      return e.id == kDefaultWorkspaceId && !std::holds_alternative<workspace_kind::Local>(e.kind);
    });
    if (found != entries.end()) {
      // Compared by components, so a mere difference in separators causes no message and no
      // rewrite. A real difference arises when the data root has moved or the configured folder
      // has changed.
      if (!same_path_components(found->path, expected_default)) {
        say("[workspace] default 托管空间路径不在当前数据根内，归一：" + found->path + " → " +
            expected_default.string());
        found->path = expected_default.string();
      }
      // Made again on each load, because the folder may have been deleted since the last run.
      if (auto made = wrd::create_folder(found->path); !made) return std::unexpected(made.error());
    } else {
      if (auto made = wrd::create_folder(expected_default); !made) return std::unexpected(made.error());
      entries.push_back(WorkspaceEntry{kDefaultWorkspaceId, kDefaultWorkspaceName, expected_default.string(),
                                       WorkspaceKind{workspace_kind::Managed{}}, started, std::nullopt});
    }
  }

  // The newest key wins; among equal keys the later entry.
  const WorkspaceEntry* chosen = nullptr;
  for (const auto& entry : entries) {
    // With keys 5, 9, 9 the third entry is chosen: `>=` lets a later equal key replace the earlier
    // one.
    if (chosen == nullptr || wrd::selection_key(entry) >= wrd::selection_key(*chosen)) chosen = &entry;
  }
  std::optional<std::string> current = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;

  auto registry = std::make_shared<WorkspaceRegistry>(file, std::move(entries), std::move(current));
  registry->set_aside_ = std::move(set_aside);
  registry->unkept_text_ = std::move(unkept_text);
  // Saved on every load, so dropped repeats, a corrected path and a newly added default reach the
  // disk at once. Skipped while uncopied entries exist only in the old file.
  if (!registry->unkept_text_) {
    std::shared_lock hold(registry->state_lock_);
    if (auto saved = save_workspaces_json(file, registry->entries_); !saved)
      return std::unexpected(saved.error());
  }
  return registry;
}

// Needs state_lock_ held exclusively, as it changes members. Succeeds at once when nothing is
// pending; otherwise it tries the copy again. Each method that changes the list calls this before
// editing, so a failure stops the change before the save could overwrite entries that exist
// nowhere else.
AppResult<void> WorkspaceRegistry::keep_copy_locked() {
  if (!unkept_text_ || !set_aside_) return {};
  auto kept =
      base::keep_repeated_ids(file_, *unkept_text_, wrd::backup_of(file_), set_aside_->repeated, "标识");
  if (!kept.refused.empty()) return std::unexpected(AppError{AppErrorKind::Io, std::move(kept.refused)});
  wrd::write_to_stderr("[workspace] " + kept.line);
  set_aside_ = std::move(kept.note);
  // Clearing the text marks the copy as done; from here on saves may replace the file.
  unkept_text_.reset();
  return {};
}

// The pointer leads into `entries_`: it is valid only while the caller holds the lock and until
// the list is changed.
const WorkspaceEntry* WorkspaceRegistry::find_locked(std::string_view id) const {
  for (const auto& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

base::Json WorkspaceRegistry::view_locked() const {
  base::Json view = base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& entry : entries_) list.push_back(base::json::to_value(entry));
  view["workspaces"] = std::move(list);
  const WorkspaceEntry* current = current_ ? find_locked(*current_) : nullptr;
  // "current" is null when nothing is selected or when the stored id matches no entry.
  view["current"] = current ? base::json::to_value(*current) : base::Json(nullptr);
  add_set_aside_note(view, set_aside_);
  return view;
}

// Unlike workspaces_view, this takes the lock exclusively, because the retry of the copy may
// replace the note and clear the kept text. It does not save the list; the next change does.
base::Json WorkspaceRegistry::listed_view() {
  std::unique_lock hold(state_lock_);
  (void)keep_copy_locked();  // without room it stays as it was, and the note says so
  return view_locked();
}

base::Json WorkspaceRegistry::workspaces_view() const {
  std::shared_lock hold(state_lock_);
  return view_locked();
}

// Returns a copy, a snapshot the caller can walk without the lock while the registry goes on
// changing.
std::vector<WorkspaceEntry> WorkspaceRegistry::entries() const {
  std::shared_lock hold(state_lock_);
  return entries_;
}

std::optional<WorkspaceRef> WorkspaceRegistry::current_workspace() const {
  std::shared_lock hold(state_lock_);
  const WorkspaceEntry* entry = current_ ? find_locked(*current_) : nullptr;
  if (entry == nullptr) return std::nullopt;
  return wrd::ref_of(*entry);
}

// Goes through current_workspace, which locks for itself, so it must not be called with
// state_lock_ already held.
std::optional<fs::path> WorkspaceRegistry::current_workspace_path() const {
  auto current = current_workspace();
  if (!current) return std::nullopt;
  return std::move(current->path);
}

std::optional<WorkspaceRef> WorkspaceRegistry::workspace_entry_by_id(std::string_view id) const {
  std::shared_lock hold(state_lock_);
  const WorkspaceEntry* entry = find_locked(id);
  if (entry == nullptr) return std::nullopt;
  return wrd::ref_of(*entry);
}

std::optional<fs::path> WorkspaceRegistry::workspace_root_of(std::string_view id) const {
  auto entry = workspace_entry_by_id(id);
  if (!entry) return std::nullopt;
  // Moves out of the local copy made by the lookup; the registry's own entry is not affected.
  return std::move(entry->path);
}

AppResult<base::Json> WorkspaceRegistry::create_managed_workspace(std::string_view name) {
  const std::string trimmed(base::trim_unicode_space(name));
  if (trimmed.empty()) return std::unexpected(wrd::bad_request("工作空间名称不能为空"));
  std::string id = new_workspace_id("ws");
  // Undoes the two levels added at load: "/d/config/workspaces.json" leads back to "/d".
  const fs::path data_root = file_.parent_path().parent_path();
  // A relative file such as "config/workspaces.json" has no second parent, so the result is empty
  // and the folder would otherwise land in the working directory.
  if (data_root.empty()) return std::unexpected(wrd::bad_request("数据目录无效"));
  const fs::path folder = data_root / "data" / "workspaces" / directory_safe_name(id);
  if (auto made = wrd::create_folder(folder); !made) return std::unexpected(made.error());
  const StoredTime now = wrd::now();
  // Stamped as created and selected at the same time, so the next load picks it as the newest and
  // agrees with `current_` set below.
  WorkspaceEntry entry{id, trimmed, folder.string(), WorkspaceKind{workspace_kind::Managed{}}, now, now};

  std::unique_lock hold(state_lock_);
  if (auto kept = keep_copy_locked(); !kept) return std::unexpected(kept.error());
  for (const auto& existing : entries_) {
    // Names are compared byte for byte, so "Docs" and "docs" can both exist.
    if (existing.name == entry.name) return std::unexpected(wrd::bad_request("工作空间已存在"));
  }
  entries_.push_back(std::move(entry));
  // The entry was built from a copy of `id`, so moving the original here leaves the listed id
  // intact.
  current_ = std::move(id);
  if (auto saved = save_workspaces_json(file_, entries_); !saved) return std::unexpected(saved.error());
  return view_locked();
}

// Registers an existing folder and creates nothing. The canonical path is what gets stored, so the
// same folder reached through a link is recognised as a duplicate.
AppResult<base::Json> WorkspaceRegistry::add_local_workspace_entry(std::string_view path_text,
                                                                   std::optional<std::string_view> name) {
  const std::string trimmed(base::trim_unicode_space(path_text));
  // Blank text ends here too, as an empty path is not absolute.
  if (!fs::path(trimmed).is_absolute())
    return std::unexpected(wrd::bad_request("本地工作空间必须是绝对路径"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(trimmed, ec);
  if (ec)
    return std::unexpected(wrd::bad_request("本地目录不存在或无法访问：" + base::os_error_text(ec.value())));
  if (!fs::is_directory(canonical, ec)) return std::unexpected(wrd::bad_request("路径不是文件夹"));
  const std::string folder_name = canonical.filename().string();
  // The folder "/" has no file name, and a name that is not UTF-8 cannot go into the JSON file;
  // both get the fixed name instead.
  std::string default_name =
      folder_name.empty() || !base::is_valid_utf8(folder_name) ? std::string("本地工作空间") : folder_name;
  std::string id = new_workspace_id("local");
  // A blank name counts as none and falls back to the folder's.
  std::string chosen_name =
      name && !base::trim_unicode_space(*name).empty() ? std::string(*name) : std::move(default_name);
  const StoredTime now = wrd::now();
  WorkspaceEntry entry{
      id, std::move(chosen_name), canonical.string(), WorkspaceKind{workspace_kind::Local{}}, now, now};

  std::unique_lock hold(state_lock_);
  if (auto kept = keep_copy_locked(); !kept) return std::unexpected(kept.error());
  for (const auto& existing : entries_) {
    // Checked under the same lock as the insertion, so two requests for one folder cannot both
    // pass. Managed workspaces are compared as well, so their folders cannot be added a second
    // time as local ones.
    if (same_path_components(existing.path, entry.path) || existing.name == entry.name) {
      return std::unexpected(wrd::bad_request("工作空间已存在"));
    }
  }
  entries_.push_back(std::move(entry));
  current_ = std::move(id);
  if (auto saved = save_workspaces_json(file_, entries_); !saved) return std::unexpected(saved.error());
  return view_locked();
}

AppResult<base::Json> WorkspaceRegistry::remove_workspace_entry(std::string_view id) {
  // The default must stay in the list, because removing the current workspace falls back to it.
  if (id == kDefaultWorkspaceId) return std::unexpected(wrd::bad_request("内置默认空间不能移除"));
  std::unique_lock hold(state_lock_);
  if (auto kept = keep_copy_locked(); !kept) return std::unexpected(kept.error());
  // Removes the list entry alone; the workspace's folder and files stay on disk.
  const auto removed = std::erase_if(entries_, [id](const WorkspaceEntry& e) { return e.id == id; });
  if (removed == 0) return std::unexpected(workspace_not_found(id));
  if (current_ == id) {
    for (auto& entry : entries_) {
      if (entry.id == kDefaultWorkspaceId) {
        // Without this stamp the next load would compare the old times and might pick another
        // workspace than the one made current here.
        entry.last_selected_at = wrd::now();
        break;
      }
    }
    current_ = kDefaultWorkspaceId;
  }
  if (auto saved = save_workspaces_json(file_, entries_); !saved) return std::unexpected(saved.error());
  return view_locked();
}

AppResult<base::Json> WorkspaceRegistry::select_workspace_entry(std::optional<std::string_view> id) {
  // A missing id selects the default workspace. An unknown one is refused below before anything is
  // changed.
  const std::string wanted(id.value_or(kDefaultWorkspaceId));
  std::unique_lock hold(state_lock_);
  if (auto kept = keep_copy_locked(); !kept) return std::unexpected(kept.error());
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const WorkspaceEntry& e) { return e.id == wanted; });
  if (found == entries_.end()) return std::unexpected(workspace_not_found(wanted));
  // This stamp is what carries the selection across a restart, since the saved list has no field
  // for the current id.
  found->last_selected_at = wrd::now();
  current_ = wanted;
  if (auto saved = save_workspaces_json(file_, entries_); !saved) return std::unexpected(saved.error());
  return view_locked();
}

// Replaces the policy's roots with the current workspace's path, or with none when there is no
// current one. The changing methods above do not call it, so a caller that wants the agent to
// follow a new selection has to do so after them.
void WorkspaceRegistry::sync_policy_roots(Agent& agent) const {
  std::vector<fs::path> roots;
  // The lock is taken and released inside this call, so the policy edit runs without holding it.
  if (auto path = current_workspace_path()) roots.push_back(std::move(*path));
  // The lambda refers to the local `roots` and empties it by moving, so it must run once and
  // before this method returns.
  agent.policy_edit([&roots](AgentPolicy& policy) { policy.roots = std::move(roots); });
}

}  // namespace agent::app
