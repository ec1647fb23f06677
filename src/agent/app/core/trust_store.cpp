/*
 * Keeps lists of trusted ids in JSON files, changing them by reading the list, editing it in
 * memory and replacing the file. Add and remove hold the file's lock from before the read until
 * the write has returned; plain reads go straight to the file. The public functions share the
 * unlocked helpers read_list and write_list, so the locking is done in the public functions alone.
 */
#include "agent/app/core/trust_store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace agent::app::trust_store_detail {

inline constexpr base::Logger kTrustLog{"agent::app::trust"};

// One lock per trust file, kept for the life of the process (there are three such files).
struct FileLocks {
  std::mutex registry;  // guards `by_path`
  std::map<std::string, std::shared_ptr<std::mutex>> by_path;
};

FileLocks& file_locks() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static FileLocks locks;
  return locks;
}

// The lock of the file at `path`: one per absolute, lexically normal spelling.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // "/d/x/../t.json" and "/d/t.json" give one key and so one lock. The normalisation works on the
  // text alone and does not resolve links.
  const std::string key = (ec ? path : absolute).lexically_normal().string();
  auto& locks = file_locks();
  // Held only for the map lookup and released on return, before the caller locks the file's own
  // mutex, so waiting for one file does not block work on another.
  std::lock_guard guard(locks.registry);
  auto& slot = locks.by_path[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::vector<std::string> read_list(const std::filesystem::path& path) {
  auto read = base::read_stored_file(path);
  if (!read) {
    // A FIFO, a device or a folder in the file's place trusts nothing, as a damaged file.
    if (read.error().kind != base::ErrorKind::Io)
      kTrustLog.warn("信任列表无法读取，按空列表处理：" + read.error().message, {{"path", path.string()}});
    return {};
  }
  if (!*read) return {};
  const std::string& bytes = **read;
  auto value = base::parse_json_bytes(base::as_bytes(bytes), &base::decode_json_value);
  if (!value || !value->is_object()) return {};
  const auto trusted = value->find("trusted");
  if (trusted == value->end() || !trusted->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& entry : *trusted) {
    // Other elements are skipped: ["a", 7, "b"] reads as a and b, and the next add or remove
    // writes the list back without the 7.
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

base::Status write_list(const std::filesystem::path& path, const std::vector<std::string>& trusted) {
  // A bare file name has an empty parent, which leaves no directory to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::fail("创建安全目录失败：" + base::os_error_text(ec.value()), base::ErrorKind::Io);
  }
  const std::string text = trust_store_text(trusted);
  if (auto written = base::write_atomic(path, base::as_bytes(text)); !written)
    return base::fail("写信任 store 失败：" + written.error().text(), base::ErrorKind::Io);
  return {};
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  for (const auto& entry : list) {
    if (entry == id) return true;
  }
  return false;
}

}  // namespace agent::app::trust_store_detail

namespace agent::app {

std::string trust_store_text(const std::vector<std::string>& trusted) {
  std::string out;
  base::JsonWriter w(out, base::JsonLayout::Pretty);
  w.begin_object();
  w.key("trusted");
  w.begin_array();
  for (const auto& id : trusted) w.string(id);
  w.end_array();
  w.end_object();
  return out;
}

std::vector<std::string> trust_store_read(const TrustStore& store) {
  return trust_store_detail::read_list(store.path());
}

bool trust_store_contains(const TrustStore& store, std::string_view id) {
  return trust_store_detail::listed(trust_store_read(store), id);
}

base::Status trust_store_add(const TrustStore& store, const std::vector<std::string>& ids) {
  const auto lock = trust_store_detail::lock_for(store.path());
  std::lock_guard guard(*lock);
  auto list = trust_store_detail::read_list(store.path());
  for (const auto& id : ids) {
    // The check runs against the growing list, so an id repeated within `ids` is also added once:
    // [a] plus [b, b] gives [a, b].
    if (!trust_store_detail::listed(list, id)) list.push_back(id);
  }
  // Calls write_list and not trust_store_write, which would lock the same non-recursive mutex
  // again while this thread holds it.
  return trust_store_detail::write_list(store.path(), list);
}

base::Status trust_store_remove(const TrustStore& store, const std::vector<std::string>& ids) {
  const auto lock = trust_store_detail::lock_for(store.path());
  std::lock_guard guard(*lock);
  std::vector<std::string> kept;
  for (auto& entry : trust_store_detail::read_list(store.path())) {
    // The search runs through `ids` for each stored entry, so an entry stored twice loses both
    // copies.
    if (!trust_store_detail::listed(ids, entry)) kept.push_back(std::move(entry));
  }
  return trust_store_detail::write_list(store.path(), kept);
}

base::Status trust_store_write(const TrustStore& store, const std::vector<std::string>& trusted) {
  // Nothing is read here, yet the lock is needed: without it this write could fall between another
  // change's read and write and be overwritten by the older list.
  const auto lock = trust_store_detail::lock_for(store.path());
  std::lock_guard guard(*lock);
  return trust_store_detail::write_list(store.path(), trusted);
}

}  // namespace agent::app
