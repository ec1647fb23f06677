// The session store's reading of a log: a load of the whole session and a window of its lines,
// both from the log's tail within its read bound, with what the session holds in memory after it.
#include "agent/app/sessions/session_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include "agent/app/sessions/session_files.hpp"
#include "base/json_record.hpp"
#include "base/log_append.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace session_store_detail {

// The most of a session's log read at once, in bytes: its tail of that length (see LogTail).
constexpr std::uint64_t kLogReadBound = base::kStoredFileLimit;
// The reads the log is taken in, in bytes.
constexpr std::size_t kLogChunk = std::size_t{1} << 20;

// The log's lines (a line feed ends one; a carriage return before it is dropped), each with its
// 1-based number among all lines read, blank ones included.
struct LogLine {
  std::string_view text;
  std::size_t number = 0;
};

// The part of a log that is read: the lines that begin in its last kLogReadBound bytes. A long
// session's earlier lines stay on disk unread, so that neither a load nor a window read costs more
// memory or time than that bound, whatever the file's length.
struct LogTail {
  base::UniqueFd fd;
  std::uint64_t size = 0;  // the file's length when it was opened
  std::uint64_t from = 0;  // offset of the first line read; the bytes before it are left unread
};

AppError read_error(int code) {
  // A link at the log's name is refused as its appends refuse it.
  if (code == EINVAL || code == ELOOP)
    return AppError{AppErrorKind::Io, "不是普通文件：" + std::string(kLogFile)};
  return io_error(code);
}

// The offset of the first line that begins at or after `offset`: just after the first line feed
// before it, or `size` when none follows.
AppResult<std::uint64_t> next_line_start(int fd, std::uint64_t offset, std::uint64_t size) {
  if (offset == 0) return offset;
  std::uint64_t at = offset - 1;  // a line feed just before `offset` makes it a line's start
  while (at < size) {
    auto chunk = base::read_file_range(
        fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(kLogChunk, size - at)));
    if (!chunk) return std::unexpected(read_error(chunk.error()));
    if (chunk->empty()) break;
    if (const auto feed = chunk->find('\n'); feed != std::string::npos) return at + feed + 1;
    at += chunk->size();
  }
  return size;
}

AppResult<LogTail> open_log_tail(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path, base::FollowLinks::No);
  if (!file) return std::unexpected(read_error(file.error()));
  LogTail tail{std::move(file->fd), file->size, 0};
  if (tail.size > kLogReadBound) {
    auto from = next_line_start(tail.fd.get(), tail.size - kLogReadBound, tail.size);
    if (!from) return std::unexpected(from.error());
    tail.from = *from;
  }
  return tail;
}

// The line that says a log was read from its tail only.
std::string bounded_read_line(std::string_view id, const LogTail& tail) {
  return "[store] 会话 " + std::string(id) + " 的日志有 " + std::to_string(tail.size) +
         " 字节，超过一次读取的上限 " + std::to_string(kLogReadBound) + " 字节：只读取了末尾的 " +
         std::to_string(tail.size - tail.from) + " 字节，之前的 " + std::to_string(tail.from) +
         " 字节留在磁盘上未读";
}

// A length as the note says it: bytes below a KiB, else KiB or MiB to one decimal, rounded down so
// that no figure says more than there is.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " 字节";
  const bool mib = bytes >= (std::uint64_t{1} << 20);
  const std::uint64_t unit = mib ? std::uint64_t{1} << 20 : 1024;
  const std::uint64_t tenths = bytes / unit * 10 + bytes % unit * 10 / unit;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + (mib ? " MiB" : " KiB");
}

// The same, spaced from Chinese text that follows it when it ends in a Latin unit.
std::string size_text_before_words(std::uint64_t bytes) {
  std::string text = size_text(bytes);
  if (text.ends_with("iB")) text += ' ';
  return text;
}

// What the window shows in place of the lines left unread, as the first entry of the log.
SessionEvent bounded_read_note(const LogTail& tail) {
  return SessionEvent{
      0, std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now()),
      EventKind::Note{"此会话的记录共 " + size_text(tail.size) + "，过长，这里只读取最近的 " +
                      size_text(tail.size - tail.from) + "；更早的 " + size_text_before_words(tail.from) +
                      "仍完整保存在磁盘上的 " + std::string(kLogFile) + " 中，未读取。"}};
}

// Calls `fn` with every line of the tail, in file order, reading it in chunks of kLogChunk bytes; a
// line is held whole only while it is handed on. A line some append left cut short (the last one
// without its line feed, or one marked as cut) is handed on whatever its bytes, for the parse to
// refuse; any other line that is not UTF-8 text fails the read: the log is damaged.
template <class Fn>
AppResult<void> for_each_line(const LogTail& tail, Fn&& fn) {
  std::size_t number = 0;
  std::string carry;                    // the start of a line that began in an earlier chunk
  std::optional<std::size_t> not_text;  // the number of a line that is not UTF-8 text
  const auto emit = [&](std::string_view line, bool ended) {
    const bool cut = base::is_cut_line(line, ended);
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (!cut && !base::is_valid_utf8(line)) {
      not_text = number;
      return;
    }
    fn(LogLine{line, number});
  };
  std::uint64_t offset = tail.from;
  while (offset < tail.size && !not_text) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLogChunk, tail.size - offset));
    auto chunk = base::read_file_range(tail.fd.get(), offset, want);
    if (!chunk) return std::unexpected(read_error(chunk.error()));
    if (chunk->empty()) break;  // the file was cut short while being read
    offset += chunk->size();
    std::string_view rest = *chunk;
    while (!not_text) {
      const std::size_t feed = rest.find('\n');
      if (feed == std::string_view::npos) {
        carry.append(rest);
        break;
      }
      std::string_view line = rest.substr(0, feed);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      emit(line, true);
      carry.clear();
      rest.remove_prefix(feed + 1);
    }
  }
  if (!not_text && !carry.empty()) emit(carry, false);  // a last line without its line feed
  if (not_text)
    return std::unexpected(AppError{AppErrorKind::Io, "会话日志 " + std::string(kLogFile) + " 的第 " +
                                                          std::to_string(*not_text) +
                                                          " 行不是 UTF-8 文本，日志已损坏"});
  return {};
}

bool is_blank(std::string_view line) { return base::trim_unicode_space(line).empty(); }

// A log read from its tail begins wherever the bound fell, perhaps between a tool call and its
// result. The events then begin at the first turn or compaction the tail holds, so that what the
// model is sent next holds whole turns; a tail inside one long turn keeps its events, less the
// results of calls it does not hold.
void begin_at_a_boundary(std::vector<SessionEvent>& events) {
  const auto boundary = std::ranges::find_if(events, [](const SessionEvent& event) {
    return std::holds_alternative<EventKind::TurnStarted>(event.kind) ||
           std::holds_alternative<EventKind::Compacted>(event.kind);
  });
  // The events dropped give back their values first, so that dropping them allocates nothing.
  const base::json::ValueOps& ops = base::json::value_ops<SessionEvent>();
  if (boundary != events.end()) {
    for (auto it = events.begin(); it != boundary; ++it) base::json::release_value(ops, &*it);
    events.erase(events.begin(), boundary);
    return;
  }
  std::vector<std::string_view> calls;
  for (const auto& event : events)
    if (const auto* message = std::get_if<EventKind::ModelMessage>(&event.kind))
      for (const auto& call : message->tool_calls) calls.push_back(call.id);
  const auto unanswered = [&](const SessionEvent& event) {
    const auto* result = std::get_if<EventKind::ToolResult>(&event.kind);
    return result && std::ranges::find(calls, std::string_view(result->call_id)) == calls.end();
  };
  for (auto& event : events)
    if (unanswered(event)) base::json::release_value(ops, &event);
  std::erase_if(events, unanswered);
}

}  // namespace session_store_detail

void FileSessionStore::report_bounded_read(std::string_view id, std::uint64_t size, const std::string& line) {
  {
    std::lock_guard held(reported_lock_);
    auto [at, added] = reported_sizes_.try_emplace(std::string(id), size);
    if (!added) {
      if (at->second == size) return;
      at->second = size;
    }
  }
  store_diagnostic(line);
}

AppResult<LoadedSession> FileSessionStore::load_session(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  AppResult<LoadedSession> loaded = std::unexpected(AppError{});
  appends_->read_with_held(
      id, [&](const std::vector<std::string_view>& held) { loaded = load_with_held(id, *dir, held); });
  return loaded;
}

AppResult<LoadedSession> FileSessionStore::load_with_held(std::string_view id,
                                                          const std::filesystem::path& dir,
                                                          const std::vector<std::string_view>& held) {
  using namespace session_store_detail;
  const auto log_path = dir / kLogFile;
  const bool stored = entry_exists(log_path);
  if (!stored && held.empty()) return std::unexpected(not_found_session(id));
  auto meta = current_meta(id, dir);

  std::vector<SessionEvent> events;
  // The events read so far, and the one being added, go without allocating when memory runs out
  // part way through the log.
  base::json::ReleaseValueOnExit release_events(base::json::value_ops<std::vector<SessionEvent>>(), &events);
  std::size_t numbered = 0;  // lines read from the file; held lines are numbered after them
  const auto take = [&](const LogLine& line) {
    numbered = line.number;
    if (is_blank(line.text)) return;
    auto event = read_session_event(line.text);
    if (!event) {
      store_diagnostic("[store] 会话 " + std::string(id) + " 第 " + std::to_string(line.number) +
                       " 行损坏（并发残迹或崩溃残留），已跳过：" + parse_error_text(event.error()));
      return;
    }
    base::json::ReleaseValueOnExit release_event(base::json::value_ops<SessionEvent>(), &*event);
    events.push_back(std::move(*event));
  };
  bool bounded = false;
  if (stored) {
    auto tail = open_log_tail(log_path);
    if (!tail) return std::unexpected(tail.error());
    bounded = tail->from > 0;
    if (bounded) report_bounded_read(id, tail->size, bounded_read_line(id, *tail));
    if (auto read = for_each_line(*tail, take); !read) return std::unexpected(read.error());
  }
  const std::size_t from_file = numbered;
  for (std::size_t i = 0; i < held.size(); ++i) take(LogLine{held[i], from_file + i + 1});
  std::ranges::stable_sort(events, {}, &SessionEvent::seq);
  // The log numbers on after the largest seq read, also when what it begins at leaves that out.
  const std::uint64_t largest = events.empty() ? 0 : events.back().seq;
  if (bounded) begin_at_a_boundary(events);

  LoadedSession session;
  base::json::ReleaseValueOnExit release_loaded(base::json::value_ops<std::vector<SessionEvent>>(),
                                                &session.log.events);
  session.id = std::string(id);
  for (auto& event : events) event_list_push(session.log, std::move(event));
  session.log.last_seq = std::max(session.log.last_seq, largest);
  if (meta) session.system = std::move(meta->system);
  return session;
}

AppResult<EventWindow> FileSessionStore::read_event_window(std::string_view id,
                                                           std::optional<std::uint64_t> limit,
                                                           std::optional<std::uint64_t> before) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  AppResult<EventWindow> window = std::unexpected(AppError{});
  appends_->read_with_held(id, [&](const std::vector<std::string_view>& held) {
    window = window_with_held(id, *dir, limit, before, held);
  });
  return window;
}

AppResult<EventWindow> FileSessionStore::window_with_held(std::string_view id,
                                                          const std::filesystem::path& dir,
                                                          std::optional<std::uint64_t> limit,
                                                          std::optional<std::uint64_t> before,
                                                          const std::vector<std::string_view>& held) {
  using namespace session_store_detail;
  const auto log_path = dir / kLogFile;
  const bool stored = entry_exists(log_path);
  if (!stored && held.empty()) {
    auto meta = current_meta(id, dir);
    if (!meta) return std::unexpected(not_found_session(id));
    EventWindow empty;
    empty.title = std::move(meta->title);
    return empty;
  }
  std::optional<LogTail> tail;
  if (stored) {
    auto opened = open_log_tail(log_path);
    if (!opened) return std::unexpected(opened.error());
    tail = std::move(*opened);
  }
  // A log read from its tail only begins with a note that says so, counted as its first line.
  const bool bounded = tail && tail->from > 0;
  if (bounded) report_bounded_read(id, tail->size, bounded_read_line(id, *tail));
  // Every non-blank line of the file, then the held ones: they follow the file's as its next lines.
  const auto each_line = [&](const auto& fn) -> AppResult<void> {
    if (tail) {
      auto read = for_each_line(*tail, [&](const LogLine& line) {
        if (!is_blank(line.text)) fn(line.text);
      });
      if (!read) return read;
    }
    for (const std::string_view line : held) fn(line);
    return {};
  };

  // Without `before` the window is the last lines: kept while counting, in one reading. With it,
  // the count comes first and a second reading takes the window's lines.
  std::uint64_t n = bounded ? 1 : 0;
  std::deque<std::string> last;
  auto counted = each_line([&](std::string_view line) {
    ++n;
    if (before) return;
    last.emplace_back(line);
    if (limit && last.size() > *limit) last.pop_front();
  });
  if (!counted) return std::unexpected(counted.error());
  const std::uint64_t end = before ? std::min(n, *before) : n;
  const std::uint64_t start = limit && *limit <= end ? end - *limit : 0;

  std::vector<std::string> lines;  // the window's lines, the note's place left empty
  if (bounded && start == 0 && end > 0) lines.emplace_back();
  if (before) {
    std::uint64_t index = bounded ? 1 : 0;
    auto taken = each_line([&](std::string_view line) {
      if (index >= start && index < end) lines.emplace_back(line);
      ++index;
    });
    if (!taken) return std::unexpected(taken.error());
  } else {
    for (auto& line : last) {
      if (lines.size() >= end - start) break;
      lines.push_back(std::move(line));
    }
  }

  EventWindow window;
  // The window's events go without allocating when memory runs out before it is whole.
  base::json::ReleaseValueOnExit release_window(base::json::value_ops<std::vector<SessionEvent>>(),
                                                &window.events);
  window.total = n;
  window.start = start;
  window.events.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t index = start + i;
    if (bounded && index == 0) {
      window.events.push_back(bounded_read_note(*tail));
      continue;
    }
    auto event = read_session_event(lines[i]);
    if (!event) {
      store_diagnostic("[store] 事件窗口坏行已跳过（session '" + std::string(id) + "' line " +
                       std::to_string(index + 1) + "）：" + parse_error_text(event.error()));
      continue;
    }
    window.events.push_back(std::move(*event));
  }
  if (auto meta = current_meta(id, dir)) window.title = std::move(meta->title);
  return window;
}

}  // namespace agent::app
