#include "agent/app/sessions/session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/core/persona_ref_text.hpp"
#include "base/atomic_file.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace session_store_detail {

constexpr std::string_view kLogFile = "log.jsonl";
constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kSubtaskPrefix = "subtask-";

AppError io_error(int code) { return AppError{AppErrorKind::Io, base::os_error_text(code)}; }
AppError io_error(const std::error_code& ec) { return io_error(ec.value()); }

AppError not_found_session(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "session '" + std::string(id) + "'"};
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The log's lines (a line feed ends one; a carriage return before it is dropped), each with its
// 1-based number among all lines, blank ones included.
struct LogLine {
  std::string_view text;
  std::size_t number = 0;
};

AppResult<std::string> read_log_text(const std::filesystem::path& path) {
  // Regular files only, opened without blocking; a session's log may grow long, so no bound but
  // the file's own end.
  auto file = base::read_stored_file(path, std::numeric_limits<std::size_t>::max());
  if (!file) return std::unexpected(AppError{AppErrorKind::Io, std::move(file.error().message)});
  if (!*file) return std::unexpected(io_error(ENOENT));
  if (!base::is_valid_utf8(std::string_view(**file)))
    return std::unexpected(AppError{AppErrorKind::Io, "stream did not contain valid UTF-8"});
  return std::move(**file);
}

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(LogLine{line, ++number});
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

bool is_blank(std::string_view line) { return base::trim_unicode_space(line).empty(); }

std::string parse_error_text(const base::JsonError& error) { return error.display(); }

// Writes all of `bytes`; a short write goes on where it stopped.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// True when the file holds bytes and its last one is not a line feed: a line cut short.
bool ends_in_cut_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

}  // namespace session_store_detail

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
  return {};
}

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
  auto meta = decode_session_meta(base::as_bytes(std::string_view(**file)));
  if (!meta) {
    store_diagnostic("[store] meta 损坏，降级为无元数据（" + path.string() + "）：" +
                     parse_error_text(meta.error()));
    return std::nullopt;
  }
  return std::move(*meta);
}

AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir) {
  using namespace session_store_detail;
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "sessions", ec);
  if (ec) return std::unexpected(io_error(ec));
  return std::shared_ptr<FileSessionStore>(new FileSessionStore(data_dir));
}

AppResult<std::filesystem::path> FileSessionStore::session_dir(std::string_view id) const {
  if (auto checked = check_session_id(id); !checked) return std::unexpected(checked.error());
  return data_dir_ / "sessions" / std::string(id);
}

AppResult<void> FileSessionStore::append_events(std::string_view id,
                                                const std::vector<SessionEvent>& events) {
  using namespace session_store_detail;
  if (events.empty()) return {};
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));

  std::string buffer;
  for (const auto& event : events) {
    buffer += write_session_event(event);
    buffer += '\n';
  }
  const auto path = *dir / kLogFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC,
                        static_cast<mode_t>(base::kPrivateFileMode));
  if (fd < 0) return std::unexpected(io_error(errno));
  // A crash may have left the last line without its line feed; ending it first keeps this batch's
  // first event on a line of its own (the cut line stays, and readers skip it).
  if (ends_in_cut_line(fd)) buffer.insert(buffer.begin(), '\n');
  const int write_error = write_all(fd, buffer);
  ::close(fd);
  if (write_error != 0) return std::unexpected(io_error(write_error));
  return {};
}

AppResult<LoadedSession> FileSessionStore::load_session(std::string_view id) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const auto log_path = *dir / kLogFile;
  if (!file_exists(log_path)) return std::unexpected(not_found_session(id));
  auto meta = read_meta_file(*dir / kMetaFile);
  auto text = read_log_text(log_path);
  if (!text) return std::unexpected(text.error());

  std::vector<SessionEvent> events;
  for_each_line(*text, [&](const LogLine& line) {
    if (is_blank(line.text)) return;
    auto event = read_session_event(line.text);
    if (!event) {
      store_diagnostic("[store] 会话 " + std::string(id) + " 第 " + std::to_string(line.number) +
                       " 行损坏（并发残迹或崩溃残留），已跳过：" + parse_error_text(event.error()));
      return;
    }
    events.push_back(std::move(*event));
  });
  std::ranges::stable_sort(events, {}, &SessionEvent::seq);

  LoadedSession session;
  session.id = std::string(id);
  for (auto& event : events) event_list_push(session.log, std::move(event));
  if (meta) session.system = std::move(meta->system);
  return session;
}

AppResult<EventWindow> FileSessionStore::read_event_window(std::string_view id,
                                                           std::optional<std::uint64_t> limit,
                                                           std::optional<std::uint64_t> before) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const auto log_path = *dir / kLogFile;
  if (!file_exists(log_path)) {
    auto meta = read_meta_file(*dir / kMetaFile);
    if (!meta) return std::unexpected(not_found_session(id));
    EventWindow empty;
    empty.title = std::move(meta->title);
    return empty;
  }
  auto text = read_log_text(log_path);
  if (!text) return std::unexpected(text.error());

  std::vector<std::string_view> lines;
  for_each_line(*text, [&](const LogLine& line) {
    if (!is_blank(line.text)) lines.push_back(line.text);
  });
  const std::uint64_t n = lines.size();
  const std::uint64_t end = before ? std::min(n, *before) : n;
  const std::uint64_t start = limit && *limit <= end ? end - *limit : 0;

  EventWindow window;
  window.total = n;
  window.start = start;
  window.events.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t index = start; index < end; ++index) {
    auto event = read_session_event(lines[static_cast<std::size_t>(index)]);
    if (!event) {
      store_diagnostic("[store] 事件窗口坏行已跳过（session '" + std::string(id) + "' line " +
                       std::to_string(index + 1) + "）：" + parse_error_text(event.error()));
      continue;
    }
    window.events.push_back(std::move(*event));
  }
  if (auto meta = read_meta_file(*dir / kMetaFile)) window.title = std::move(meta->title);
  return window;
}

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
    if (auto meta = read_meta_file(it->path() / kMetaFile)) listed.push_back(std::move(*meta));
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
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::directory)
    return std::optional<SessionMeta>();
  std::optional<SessionMeta> meta = read_meta_file(dir / kMetaFile);
  if (meta && meta->id != id) meta.reset();
  return meta;
}

AppResult<std::optional<SessionMeta>> FileSessionStore::load_meta(std::string_view id) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / kMetaFile;
  if (!file_exists(path)) return std::optional<SessionMeta>();
  auto file = base::read_stored_file(path);
  if (!file) return std::unexpected(AppError{AppErrorKind::Io, std::move(file.error().message)});
  if (!*file) return std::optional<SessionMeta>();
  auto meta = decode_session_meta(base::as_bytes(std::string_view(**file)));
  if (!meta) {
    store_diagnostic("[store] meta 损坏，降级为无元数据（" + path.string() + "）：" +
                     parse_error_text(meta.error()));
    return std::optional<SessionMeta>();
  }
  return std::optional<SessionMeta>(std::move(*meta));
}

AppResult<void> FileSessionStore::save_meta(const SessionMeta& meta) {
  using namespace session_store_detail;
  auto dir = session_dir(meta.id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  const std::string text = write_session_meta(meta);
  if (auto written = base::write_atomic(*dir / kMetaFile, base::as_bytes(std::string_view(text)),
                                        base::kPrivateFileMode);
      !written)
    return std::unexpected(AppError{AppErrorKind::Io, written.error().message});
  return {};
}

AppResult<void> FileSessionStore::delete_session(std::string_view id) {
  using namespace session_store_detail;
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*dir, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  std::filesystem::remove_all(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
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
