/*
 * Keeps a key-value object and a list of activity-bar items in two JSON files. Reads take no lock:
 * they rely on each write replacing the file atomically, and they answer something empty when the
 * file cannot be read. Setting a key, registering an item and removing one each take their file's
 * lock, load through read_for_change, edit in memory and write the whole file back. Writes of the
 * item list go through write_items_locked, which also fires the callback.
 */
#include "app/local_store/ui_state.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/local_store/state_file.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::local_store {

namespace ui_state_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::local_store"};

// One lock per file kind: each change reads, changes and writes the whole file under it.
std::mutex ui_state_file_lock;
std::mutex actbar_file_lock;

// The file parsed as a value of the wanted kind; a damaged file is set aside and `fallback`
// answered. A file that exists but cannot be read fails: it is not overwritten blindly.
base::Result<base::Json> read_for_change(const std::filesystem::path& path, bool want_object) {
  auto text = read_state_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  base::Json fallback = want_object ? base::Json::object() : base::Json::array();
  if (!*text) return fallback;
  auto value = base::parse_json_text(**text, &base::decode_json_value);
  if (value && (want_object ? value->is_object() : value->is_array())) return std::move(*value);
  auto aside = set_state_file_aside(path);
  // When the damaged file cannot be moved the change stops here, since writing would replace what
  // might still be recovered.
  if (!aside) return std::unexpected(std::move(aside.error()));
  kLog.warn("damaged state file set aside", {{"file", path.string()}, {"aside", aside->string()}});
  return fallback;
}

base::Status write_text(const std::filesystem::path& path, const std::string& text) {
  return base::write_atomic(path, base::as_bytes(text));
}

std::vector<base::Json> to_list(base::Json array) {
  std::vector<base::Json> items;
  items.reserve(array.size());
  for (auto& item : array) items.push_back(std::move(item));
  return items;
}

// The caller must hold actbar_file_lock. changed runs while it is held, and std::mutex is not
// recursive, so a callback that registers, removes or writes items on the same thread would
// deadlock; read_actbar_items takes no lock.
base::Status write_items_locked(const std::filesystem::path& data_dir, const std::vector<base::Json>& items,
                                const ActbarChanged& changed) {
  base::Json array = base::Json::array();
  for (const auto& item : items) array.push_back(item);
  if (auto ok = write_text(data_dir / kActbarFile, base::write_json_value(array, base::JsonLayout::Pretty));
      !ok)
    return ok;
  if (changed) changed();
  return {};
}

// Compares bytes exactly. Entries that are no object or lack a string id match nothing, so
// register and remove carry them along.
bool id_equals(const base::Json& item, std::string_view id) {
  if (!item.is_object()) return false;
  auto it = item.find("id");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace ui_state_detail

std::string load_ui_kv(const std::filesystem::path& data_dir) {
  auto text = read_state_file(data_dir / kUiStateFile);
  // Covers both a failed read and a missing file. Text that was read is not parsed, so damaged
  // content is passed on as it stands.
  if (!text || !*text) return "{}";
  return std::move(**text);
}

base::Status set_ui_kv(const std::filesystem::path& data_dir, std::string_view key,
                       std::optional<std::string_view> value) {
  std::lock_guard lock(ui_state_detail::ui_state_file_lock);
  const auto path = data_dir / kUiStateFile;
  auto state = ui_state_detail::read_for_change(path, true);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string name(key);
  // A change that changes nothing leaves the file as it is: the page drops retired keys at
  // every start, and each write is a flush on the lane the start waits on.
  auto found = state->find(name);
  if (value) {
    // Only an equal string counts as unchanged: a stored number 5 is rewritten when the value is
    // "5".
    if (found != state->end() && found->is_string() && found->get_ref<const std::string&>() == *value)
      return {};
    (*state)[name] = std::string(*value);
  } else {
    // After a damaged file was set aside the state is empty, so a removal ends here and leaves no
    // file, which load_ui_kv answers with "{}".
    if (found == state->end()) return {};
    state->erase(found);
  }
  return ui_state_detail::write_text(path, base::write_json_value(*state));
}

std::vector<base::Json> read_actbar_items(const std::filesystem::path& data_dir) {
  auto text = read_state_file(data_dir / kActbarFile);
  if (!text || !*text) return {};
  auto value = base::parse_json_text(**text, &base::decode_json_value);
  // A plain read leaves a damaged file where it is; the next register or remove sets it aside.
  if (!value || !value->is_array()) return {};
  return ui_state_detail::to_list(std::move(*value));
}

base::Status write_actbar_items(const std::filesystem::path& data_dir, const std::vector<base::Json>& items,
                                const ActbarChanged& changed) {
  std::lock_guard lock(ui_state_detail::actbar_file_lock);
  return ui_state_detail::write_items_locked(data_dir, items, changed);
}

std::string load_actbar(const std::filesystem::path& data_dir) {
  base::Json array = base::Json::array();
  for (auto& item : read_actbar_items(data_dir)) array.push_back(std::move(item));
  return base::write_json_value(array);
}

base::Result<base::Json> register_actbar_item(const std::filesystem::path& data_dir, const base::Json& item,
                                              const ActbarChanged& changed) {
  std::string id;
  if (item.is_object()) {
    auto it = item.find("id");
    if (it != item.end() && it->is_string())
      id = std::string(trim_unicode_space(it->get_ref<const std::string&>()));
  }
  // The limit counts bytes: 22 characters of three UTF-8 bytes each make 66 and are refused. The
  // check comes before the lock and the read, so a refused item leaves the file alone.
  if (id.empty() || id.size() > kMaxActbarIdBytes)
    return base::fail(kActbarItemNeedsIdText, base::ErrorKind::InvalidInput);

  std::lock_guard lock(ui_state_detail::actbar_file_lock);
  auto stored = ui_state_detail::read_for_change(data_dir / kActbarFile, false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto items = ui_state_detail::to_list(std::move(*stored));
  bool replaced = false;
  for (auto& existing : items) {
    if (ui_state_detail::id_equals(existing, id)) {
      existing = item;
      replaced = true;
      break;
    }
  }
  if (!replaced) items.push_back(item);
  if (auto ok = ui_state_detail::write_items_locked(data_dir, items, changed); !ok)
    return std::unexpected(std::move(ok.error()));
  return item;
}

base::Status remove_actbar_item(const std::filesystem::path& data_dir, std::string_view id,
                                const ActbarChanged& changed) {
  const std::string_view wanted = trim_unicode_space(id);
  std::lock_guard lock(ui_state_detail::actbar_file_lock);
  auto stored = ui_state_detail::read_for_change(data_dir / kActbarFile, false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto items = ui_state_detail::to_list(std::move(*stored));
  // Register stops at its first match, but this takes out duplicates as well.
  std::erase_if(items, [&](const base::Json& item) { return ui_state_detail::id_equals(item, wanted); });
  return ui_state_detail::write_items_locked(data_dir, items, changed);
}

}  // namespace app::local_store
