// The page's durable key-value file ui-state.json and the user table of the activity bar,
// activitybar.json, both directly in the application data directory.
//
// Changes of each file are serialised inside the process (read, change and write under one lock,
// so no concurrent change is lost) and written by atomic replace. A file that does not parse is
// moved aside as "<name>.corrupt-<unix ms>" before a change writes a fresh one.
//
// Blocking file I/O: run on the blocking workers, never on a runtime thread or the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::local_store {

inline constexpr const char* kUiStateFile = "ui-state.json";
inline constexpr const char* kActbarFile = "activitybar.json";
inline constexpr const char* kActbarItemNeedsIdText = "item 须含非空 id";
inline constexpr std::size_t kMaxActbarIdBytes = 64;

// ui_kv_get_all: the file's text as stored, or "{}" when it cannot be read.
std::string load_ui_kv(const std::filesystem::path& data_dir);

// ui_kv_set: sets member `key` to the string `value`, or removes it when `value` holds nothing
// (null or absent in the call). The file is written only when that changes it.
base::Status set_ui_kv(const std::filesystem::path& data_dir, std::string_view key,
                       std::optional<std::string_view> value);

// Told after every successful write of activitybar.json (the page hears core://event
// {"type":"actbar"}); its own failures are not reported.
using ActbarChanged = std::function<void()>;

// The stored items; the empty list for a missing, unreadable or damaged file.
std::vector<base::Json> read_actbar_items(const std::filesystem::path& data_dir);
// Writes the items (pretty JSON, two spaces) and tells `changed`.
base::Status write_actbar_items(const std::filesystem::path& data_dir, const std::vector<base::Json>& items,
                                const ActbarChanged& changed);

// actbar_load: compact JSON array text of the stored items.
std::string load_actbar(const std::filesystem::path& data_dir);
// actbar_register: replaces the item with the same trimmed id in its place, or appends it;
// answers the item unchanged.
base::Result<base::Json> register_actbar_item(const std::filesystem::path& data_dir, const base::Json& item,
                                              const ActbarChanged& changed);
// actbar_remove: removes every item whose id equals the trimmed `id`; writes (and tells) always.
base::Status remove_actbar_item(const std::filesystem::path& data_dir, std::string_view id,
                                const ActbarChanged& changed);

}  // namespace app::local_store
