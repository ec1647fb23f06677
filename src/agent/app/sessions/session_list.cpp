// The session list: the listed sessions' metadata, read from the sessions folder.
#include "agent/app/sessions/session_store.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "agent/app/sessions/session_files.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace session_list_detail {

// The last change of the file, or nothing when it cannot be told.
std::optional<base::SystemTime> last_change(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_time_type at = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::file_clock::to_sys(at));
}

// The entry of a session whose metadata file does not read: its id, what the record is without
// its members, and as both its times the last change of its log (of its folder without a log).
SessionMeta listed_without_meta(std::string id, const std::filesystem::path& dir) {
  using namespace session_store_detail;
  SessionMeta meta;
  meta.id = std::move(id);
  const base::SystemTime at =
      last_change(dir / kLogFile).or_else([&] { return last_change(dir); }).value_or(base::SystemTime{});
  meta.created_at = StoredTime{at};
  meta.updated_at = StoredTime{at};
  return meta;
}

}  // namespace session_list_detail

AppResult<std::vector<SessionMeta>> FileSessionStore::list_sessions() {
  using namespace session_store_detail;
  const auto sessions = data_dir_ / "sessions";
  if (!file_exists(sessions)) return std::vector<SessionMeta>{};
  std::error_code ec;
  std::filesystem::directory_iterator it(sessions, ec);
  if (ec) return std::unexpected(io_error(ec));

  std::vector<SessionMeta> listed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      store_diagnostic("[store] 会话目录遍历失败，跳过该条目（" + sessions.string() + "）：" +
                       base::os_error_text(ec.value()));
      break;
    }
    std::error_code type_error;
    const auto status = it->symlink_status(type_error);
    if (type_error) {
      store_diagnostic("[store] 会话目录遍历失败，跳过该条目（" + sessions.string() + "）：" +
                       base::os_error_text(type_error.value()));
      continue;
    }
    if (status.type() != std::filesystem::file_type::directory) continue;
    const std::string name =
        base::lossy_utf8(base::as_bytes(std::string_view(it->path().filename().native())));
    if (name.starts_with(kSubtaskPrefix)) continue;
    if (auto checked = check_session_id(name); !checked) {
      store_diagnostic("[store] 会话目录名非法，list 跳过（'" + name + "'）：" +
                       app_error_display(checked.error()));
      continue;
    }
    if (auto meta = current_meta(name, it->path())) {
      // A folder copied whole holds the metadata of the session it was copied from: it is its
      // folder's session, listed under its own name.
      meta->id = name;
      listed.push_back(std::move(*meta));
    } else if (entry_exists(it->path() / kMetaFile) || entry_exists(it->path() / kLogFile)) {
      // Damaged or unreadable (said), or lost beside a log: listed without it, so that it can be opened.
      listed.push_back(session_list_detail::listed_without_meta(name, it->path()));
    }
  }
  // A session whose folder could not be made yet is listed from the metadata it holds.
  for (const std::string& id : appends_->held_meta_ids()) {
    if (id.starts_with(kSubtaskPrefix) || std::ranges::find(listed, id, &SessionMeta::id) != listed.end())
      continue;
    if (auto meta = current_meta(id, sessions / id); meta && meta->id == id)
      listed.push_back(std::move(*meta));
  }
  std::ranges::stable_sort(
      listed, [](const SessionMeta& a, const SessionMeta& b) { return a.updated_at.at > b.updated_at.at; });
  return listed;
}

AppResult<std::optional<SessionMeta>> SessionStore::listed_meta(std::string_view id) {
  AppResult<std::vector<SessionMeta>> listed = list_sessions();
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto found = std::ranges::find(*listed, id, &SessionMeta::id);
  if (found == listed->end()) return std::optional<SessionMeta>();
  return std::optional<SessionMeta>(std::move(*found));
}

AppResult<std::optional<SessionMeta>> FileSessionStore::listed_meta(std::string_view id) {
  using namespace session_store_detail;
  // The entry the listing would read for this id, without reading every other one.
  if (id.starts_with(kSubtaskPrefix) || !check_session_id(id)) return std::optional<SessionMeta>();
  const auto dir = data_dir_ / "sessions" / std::string(id);
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::directory &&
      !appends_->held_meta(id))
    return std::optional<SessionMeta>();
  std::optional<SessionMeta> meta = current_meta(id, dir);
  if (!meta) {
    if (entry_exists(dir / kMetaFile) || entry_exists(dir / kLogFile))
      return session_list_detail::listed_without_meta(std::string(id), dir);
    return meta;
  }
  meta->id = std::string(id);
  return meta;
}
}  // namespace agent::app
