/*
 * Turns an incoming attachment into bytes, stores them below a session's directory and clears out
 * what no listed session owns. resolve_attachment_item runs load_attachment_bytes on a blocking
 * worker, which prefers inline base64 and otherwise passes the path through check_staging_path
 * before reading the file. store_session_attachment then names the bytes by their content, so it
 * needs them whole. Nothing is kept in memory between calls; the operations meet only in the
 * directory tree below the data root.
 */
#include "agent/app/attachments/attachment_store.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/core/whole_file.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace attachment_store_detail {

inline constexpr base::Logger kLog{"agent::app::attachments"};

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError agent_error(std::string text) { return AppError{AppErrorKind::Agent, std::move(text)}; }

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec.value()); }

}  // namespace attachment_store_detail

AppError no_data_root_error() { return attachment_store_detail::bad_request("未配置数据目录，无法接收附件"); }

std::filesystem::path attachments_root(const std::filesystem::path& root) {
  return root / "data" / "attachments";
}

AppResult<std::filesystem::path> check_staging_path(const std::filesystem::path& base,
                                                    std::string_view path) {
  using attachment_store_detail::bad_request;
  const std::string_view trimmed = base::trim_unicode_space(path);
  if (trimmed.empty()) return std::unexpected(bad_request("附件路径为空"));
  // A plain substring test made before the absolute case, so it covers both kinds of path and also
  // refuses a name such as "a..b.pdf".
  if (trimmed.find("..") != std::string_view::npos) return std::unexpected(bad_request("非法附件路径"));
  const std::filesystem::path as_path(trimmed);
  if (as_path.is_absolute()) return as_path;
  // The prefix already starts with "attachments/", so `base` has to be R/data and not
  // attachments_root: "attachments/_staging/x.pdf" becomes R/data/attachments/_staging/x.pdf.
  if (trimmed.starts_with(kStagingPrefix) && trimmed.find('\\') == std::string_view::npos)
    return base / as_path;
  return std::unexpected(bad_request("非法附件路径"));
}

AppResult<std::filesystem::path> session_attachment_dir(const std::optional<std::filesystem::path>& root,
                                                        std::string_view session_id) {
  if (!root) return std::unexpected(no_data_root_error());
  // The id becomes exactly one path component. An empty one would name the root shared by all
  // sessions, and a separator would reach another level.
  if (session_id.empty() || session_id.find_first_of("/\\") != std::string_view::npos ||
      session_id.find("..") != std::string_view::npos)
    return std::unexpected(attachment_store_detail::bad_request("非法会话 id"));
  return attachments_root(*root) / session_id;
}

std::expected<base::Bytes, std::string> read_attachment_file(const std::filesystem::path& path) {
  FileText file = read_whole_file(path);
  // EINVAL is taken to mean that the path is no regular file and gets its own text; other codes
  // get the system's.
  if (file.error == EINVAL) return std::unexpected(std::string("不是普通文件"));
  if (file.error != 0) return std::unexpected(base::os_error_text(file.error));
  return base::Bytes(file.text.begin(), file.text.end());
}

AppResult<base::Bytes> load_attachment_bytes(const std::optional<std::filesystem::path>& root,
                                             std::optional<std::string_view> data_base64,
                                             std::optional<std::string_view> path) {
  using attachment_store_detail::bad_request;
  // Blank inline data counts as absent and falls through to the path. When both are given the
  // inline data wins, and a decoding failure is final: the path is not tried.
  if (data_base64 && !base::trim_unicode_space(*data_base64).empty()) {
    auto decoded = decode_attachment_base64(*data_base64);
    if (!decoded) return std::unexpected(bad_request("附件解码失败：" + decoded.error().message));
    return std::move(*decoded);
  }
  if (path && !base::trim_unicode_space(*path).empty()) {
    if (!root) return std::unexpected(no_data_root_error());
    auto file = check_staging_path(*root / "data", *path);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    // Asked before reading so that an oversized file is not loaded: 20,971,520 bytes pass,
    // 20,971,521 are refused. A failed size query is ignored here, which leaves
    // read_attachment_file to report the error.
    const std::uintmax_t size = std::filesystem::file_size(*file, ec);
    if (!ec && size > kAttachmentItemLimit)
      return std::unexpected(bad_request("附件文件超 " + std::to_string(kAttachmentItemLimitMb) +
                                         " MB 上限（" + std::to_string(size) + " 字节）"));
    auto bytes = read_attachment_file(*file);
    if (!bytes) return std::unexpected(bad_request("读取附件文件失败：" + bytes.error()));
    return std::move(*bytes);
  }
  return std::unexpected(bad_request("附件缺少内容（data_base64 / path 二选一）"));
}

namespace attachment_store_detail {

// The blocking half of resolve_attachment_item; nothing it throws leaves the worker.
struct LoadItem {
  // The task owns its strings because it runs on another thread, possibly after the caller's are
  // gone; load_attachment_bytes gets views into these members.
  std::optional<std::filesystem::path> root;
  std::optional<std::string> data_base64;
  std::optional<std::string> path;
  AppResult<base::Bytes> operator()() const {
    try {
      return load_attachment_bytes(root, data_base64, path);
    } catch (const std::exception&) {
      return std::unexpected(AppError{AppErrorKind::BadRequest, "读取附件文件失败：background task failed"});
    }
  }
};

}  // namespace attachment_store_detail

boost::asio::awaitable<AppResult<base::Bytes>> resolve_attachment_item(
    base::Executor blocking, std::optional<std::filesystem::path> root,
    std::optional<std::string> data_base64, std::optional<std::string> path) {
  // Not a coroutine itself: the task is handed on whole, with no temporaries held across an await.
  return base::run_blocking(
      std::move(blocking),
      attachment_store_detail::LoadItem{std::move(root), std::move(data_base64), std::move(path)});
}

AppResult<StoredAttachment> store_session_attachment(const std::filesystem::path& dir,
                                                     std::string_view session_id, base::ByteView bytes,
                                                     std::string_view extension) {
  // Equal bytes with the same extension give the same name, so storing an attachment twice in one
  // session leaves one file.
  const std::string name = content_name(bytes) + "." + std::string(extension);
  const std::filesystem::path target = dir / name;
  if (auto written = base::write_atomic(target, bytes); !written)
    return std::unexpected(attachment_store_detail::agent_error("附件落盘失败：" + written.error().message));
  // `session_id` serves only this relative path, so `dir` must be the directory of that same
  // session for the two paths to name one file.
  return StoredAttachment{"attachments/" + std::string(session_id) + "/" + name,
                          std::filesystem::absolute(target)};
}

std::unordered_set<std::string> stored_session_ids(const std::vector<SessionMeta>& sessions) {
  std::unordered_set<std::string> ids;
  for (const SessionMeta& meta : sessions) ids.insert(meta.id);
  return ids;
}

void sweep_attachment_orphans(const std::optional<std::filesystem::path>& root, SessionStore& store) {
  if (!root) return;
  const std::filesystem::path top = attachments_root(*root);
  std::error_code ec;
  // Taken from the file clock so that it can be compared with last_write_time. A file exactly
  // 86,400 seconds old stays; an older one goes.
  const auto cutoff = std::filesystem::file_time_type::clock::now() - kStagingMaxAge;
  // A missing staging directory sets `ec` and the loop never starts; a failed increment ends only
  // this pass, as `ec` is cleared before the next.
  for (std::filesystem::directory_iterator it(top / "_staging", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from `ec`, which controls the loop: a file that vanishes or cannot be removed
    // must not stop the others from being visited.
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (!entry_ec && written < cutoff) std::filesystem::remove(it->path(), entry_ec);
  }
  // The folders are listed before the sessions: a session is stored before its first attachment
  // is written, so a session made while the sweep runs is never taken for an orphan.
  ec.clear();
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "_staging") folders.push_back(it->path());
  }
  auto sessions = store.list_sessions();
  // With no session list every folder would look like an orphan, so a failed listing must remove
  // nothing.
  if (!sessions) return;
  const std::unordered_set<std::string> ids = stored_session_ids(*sessions);
  for (const auto& orphan : folders) {
    if (ids.contains(orphan.filename().string())) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(orphan, remove_ec);
    // Only a complete removal is logged; a folder that could not be removed is passed over and
    // stays for a later sweep.
    if (!remove_ec) attachment_store_detail::kLog.info("清理孤儿附件目录：" + orphan.filename().string());
  }
}

}  // namespace agent::app
