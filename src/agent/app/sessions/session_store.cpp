#include "agent/app/sessions/session_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/core/persona_ref_text.hpp"
#include "agent/app/sessions/session_files.hpp"
#include "base/atomic_file.hpp"
#include "base/settings_name.hpp"
#include "base/stored_file.hpp"
#include "base/text_filters.hpp"

namespace agent::app {

void store_diagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

AppResult<void> check_session_id(std::string_view id) {
  using namespace session_store_detail;
  const bool refused = id.empty() || id.find_first_of("/\\") != std::string_view::npos ||
                       id.find("..") != std::string_view::npos || id.find('\0') != std::string_view::npos ||
                       id.back() == ' ' || id.back() == '.' || is_device_name(id);
  if (refused)
    return std::unexpected(
        AppError{AppErrorKind::BadRequest, "illegal session id '" + std::string(id) + "'"});
  // Past the system's bound on a folder's name no session can exist; said here, not in its words.
  if (id.size() > kFolderNameMaxBytes) return std::unexpected(session_id_too_long(id, kFolderNameMaxBytes));
  return {};
}

AppError session_id_too_long(std::string_view id, std::size_t bound) {
  return AppError{AppErrorKind::BadRequest,
                  "会话 id 过长：至多 " + std::to_string(bound) + " 字节，收到 " + std::to_string(id.size())};
}

AppResult<void> check_new_session_id(std::string_view id) {
  if (auto checked = check_session_id(id); !checked) return checked;
  if (id.size() > kSessionIdMaxBytes) return std::unexpected(session_id_too_long(id, kSessionIdMaxBytes));
  // A character that hides or turns the text would make the id read as another one wherever it is
  // shown.
  if (base::show_unseen_chars(id) != id)
    return std::unexpected(
        AppError{AppErrorKind::BadRequest,
                 "会话 id 含控制字符、不可见字符或改变文字方向的字符：" + base::show_unseen_chars(id)});
  return {};
}

namespace session_store_detail {

// The mark a Windows editor puts before UTF-8 text: the text all the same, read without it.
constexpr std::string_view kMetaByteOrderMark = "\xEF\xBB\xBF";

base::JsonResult<SessionMeta> decode_meta_text(std::string_view text) {
  if (text.starts_with(kMetaByteOrderMark)) text.remove_prefix(kMetaByteOrderMark.size());
  return decode_session_meta(base::as_bytes(text));
}

// What stands at the session's metadata name and holds no metadata that reads (a text that does
// not decode, a folder, a FIFO, a device, a file past the bound) is set aside as "meta.json.bad"
// before metadata is written there: the write would fail on it for ever (a folder) or replace
// the title, persona and policy the user may still want back. A FIFO, a device or a link holds
// none and is removed (a link's target never); a regular file that cannot be read now stays.
void free_damaged_meta(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kMetaFile;
  if (!entry_exists(path)) return;
  auto read = base::read_settings_file(path);
  if (!read) return;
  base::SettingsDamage damage = base::SettingsDamage::Unparsable;
  if (read->refused)
    damage = base::SettingsDamage::Refused;
  else if (!read->text || decode_meta_text(*read->text))
    return;
  const base::FreedName freed = base::free_settings_name(path, std::filesystem::path(path) += ".bad", damage);
  store_diagnostic("[store] meta 损坏，写入新的会话信息前已让出其位置（" + path.string() + "）：" +
                   freed.description());
}

}  // namespace session_store_detail

std::optional<SessionMeta> read_meta_file(const std::filesystem::path& path) {
  using namespace session_store_detail;
  if (!file_exists(path)) return std::nullopt;
  auto file = base::read_stored_file(path);
  if (!file) {
    store_diagnostic("[store] meta 读取失败，降级为无元数据（" + path.string() + "）：" +
                     file.error().message);
    return std::nullopt;
  }
  if (!*file) return std::nullopt;
  auto meta = decode_meta_text(**file);
  if (!meta) {
    store_diagnostic("[store] meta 损坏，降级为无元数据（" + path.string() + "）：" +
                     parse_error_text(meta.error()));
    return std::nullopt;
  }
  return std::move(*meta);
}

AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir,
                                                        std::size_t held_limit) {
  using namespace session_store_detail;
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "sessions", ec);
  if (ec) return std::unexpected(io_error(ec));
  return std::shared_ptr<FileSessionStore>(
      new FileSessionStore(data_dir, SessionAppends::of_folder(data_dir / "sessions", held_limit)));
}

AppResult<std::filesystem::path> FileSessionStore::session_dir(std::string_view id) const {
  if (auto checked = check_session_id(id); !checked) return std::unexpected(checked.error());
  return data_dir_ / "sessions" / std::string(id);
}

AppResult<std::optional<SessionMeta>> FileSessionStore::load_meta(std::string_view id) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  if (std::optional<std::string> held = appends_->held_meta(id)) {
    if (auto meta = decode_session_meta(base::as_bytes(std::string_view(*held))))
      return std::optional<SessionMeta>(std::move(*meta));
  }
  const auto path = *dir / kMetaFile;
  if (!file_exists(path)) return std::optional<SessionMeta>();
  auto file = base::read_stored_file(path);
  if (!file) {
    // What is no file of metadata (a folder, a FIFO, a device, a file past the bound) is read as
    // none, as the listing reads it; a file that cannot be read now fails.
    if (file.error().kind != base::ErrorKind::InvalidInput && file.error().kind != base::ErrorKind::Parse)
      return std::unexpected(AppError{AppErrorKind::Io, std::move(file.error().message)});
    store_diagnostic("[store] meta 读取失败，降级为无元数据（" + path.string() + "）：" +
                     file.error().message);
    return std::optional<SessionMeta>();
  }
  if (!*file) return std::optional<SessionMeta>();
  auto meta = decode_meta_text(**file);
  if (!meta) {
    store_diagnostic("[store] meta 损坏，降级为无元数据（" + path.string() + "）：" +
                     parse_error_text(meta.error()));
    return std::optional<SessionMeta>();
  }
  // A folder copied whole holds the metadata of the session it was copied from: the record is its
  // folder's, so that a writer saving it back writes this folder and no other (as the listing reads it).
  meta->id = std::string(id);
  return std::optional<SessionMeta>(std::move(*meta));
}

std::optional<SessionMeta> FileSessionStore::current_meta(std::string_view id,
                                                          const std::filesystem::path& dir) {
  using namespace session_store_detail;
  if (std::optional<std::string> held = appends_->held_meta(id)) {
    if (auto meta = decode_session_meta(base::as_bytes(std::string_view(*held)))) return std::move(*meta);
  }
  return read_meta_file(dir / kMetaFile);
}

AppResult<void> FileSessionStore::save_meta(const SessionMeta& meta) {
  auto dir = session_dir(meta.id);
  if (!dir) return std::unexpected(dir.error());
  session_store_detail::free_damaged_meta(*dir);
  auto saved = appends_->save_meta(meta.id, write_session_meta(meta), SessionAppends::OnFailure::Fail);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

AppResult<AppendOutcome> FileSessionStore::save_meta_or_hold(const SessionMeta& meta) {
  auto dir = session_dir(meta.id);
  if (!dir) return std::unexpected(dir.error());
  session_store_detail::free_damaged_meta(*dir);
  AppResult<AppendOutcome> saved =
      appends_->save_meta(meta.id, write_session_meta(meta), SessionAppends::OnFailure::Hold);
  if (saved && saved->held) {
    std::function<void()> on_held;
    {
      std::lock_guard hold(on_held_lock_);
      on_held = on_held_;
    }
    if (on_held) on_held();
  }
  return saved;
}

std::optional<base::Error> FileSessionStore::meta_waits(std::string_view id) {
  return appends_->held_meta_cause(id);
}

AppResult<void> FileSessionStore::delete_session(std::string_view id) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  // What the session holds in memory goes with it, once its folder is gone (or was never made).
  return appends_->drop(id, [&]() -> AppResult<void> {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*dir, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    std::filesystem::remove_all(*dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
  });
}

std::optional<std::filesystem::path> FileSessionStore::session_path(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::optional<std::string> FileSessionStore::session_expert_persona(std::string_view id) {
  auto meta = load_meta(id);
  if (!meta || !*meta || !(*meta)->persona) return std::nullopt;
  auto ref = parse_persona_ref(*(*meta)->persona);
  if (!ref || ref->kind != PersonaKind::Expert) return std::nullopt;
  return std::move(ref->id);
}

}  // namespace agent::app
