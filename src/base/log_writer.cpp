#include "base/log_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/background.hpp"
#include "base/log_append.hpp"
#include "base/log_line.hpp"
#include "base/os_error.hpp"

namespace base::log_writer_detail {

struct Record {
  SystemTime time;
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  std::string fields;  // rendered " key=value" pairs
};

// A text held in place, cut at the start of a character to fit.
template <std::size_t N>
struct FixedText {
  char data[N];
  std::size_t size = 0;

  void assign(std::string_view text) noexcept {
    std::size_t n = std::min(text.size(), N);
    if (n < text.size()) {
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(data, text.data(), n);
    size = n;
  }
  std::string_view view() const noexcept { return {data, size}; }
};

// An event queued without allocating.
struct UnallocatedRecord {
  SystemTime time;
  LogLevel level = LogLevel::Info;
  FixedText<64> target;
  FixedText<128> message;
  FixedText<32> key;
  FixedText<256> value;
};

Record record_of(const UnallocatedRecord& r) {
  Record record;
  record.time = r.time;
  record.level = r.level;
  record.target = std::string(r.target.view());
  record.message = std::string(r.message.view());
  if (r.key.size > 0) append_log_fields(record.fields, {LogField(r.key.view(), r.value.view())});
  return record;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log output that fails is skipped; nobody could be told
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends a batch of lines to the day's file, all or nothing (a full disk leaves no half line);
// a batch that fails is skipped, as nobody could be told.
void append_to_file(int fd, std::string_view text) {
  if (fd >= 0) (void)append_lines(fd, text);
}

std::chrono::sys_days day_of(SystemTime time) { return std::chrono::floor<std::chrono::days>(time); }

Result<int> open_day_file(const std::filesystem::path& dir, std::chrono::sys_days day) {
  const std::filesystem::path path = dir / (std::string(kLogFilePrefix) + "." + utc_date_text(day));
  auto fd = open_log_file(path, std::filesystem::perms(0666));
  if (!fd) return fail("无法打开日志文件 " + path.string() + "：" + fd.error().message, ErrorKind::Io);
  return fd->release();
}

}  // namespace base::log_writer_detail

namespace base {

struct LogWriter::State {
  LogWriterOptions options;

  std::mutex queue_mutex;              // guards everything up to `stopped`
  std::condition_variable queue_cv;    // the writer waits for lines or stop
  std::condition_variable written_cv;  // flush waits for progress
  std::vector<log_writer_detail::Record> queue;
  std::array<log_writer_detail::UnallocatedRecord, kLogUnallocatedSlots> unallocated;
  std::size_t unallocated_count = 0;
  std::uint64_t accepted = 0;  // lines ever queued
  std::uint64_t written = 0;   // lines ever handed to the outputs
  std::uint64_t dropped = 0;
  bool stopping = false;
  bool stopped = false;

  std::mutex stop_mutex;  // serialises stop() callers around the join
  std::thread thread;

  // Owned by the writer thread once it runs.
  int file_fd = -1;
  std::chrono::sys_days file_day{};

  SystemTime now() const { return options.clock ? options.clock() : std::chrono::system_clock::now(); }

  void run();
  void write_batch(std::vector<log_writer_detail::Record>& batch);
};

void LogWriter::State::run() {
  // No signal is for this thread; a closed console pipe then fails the write with
  // EPIPE instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::vector<log_writer_detail::Record> batch;
  std::array<log_writer_detail::UnallocatedRecord, kLogUnallocatedSlots> taken;
  std::unique_lock lock(queue_mutex);
  while (true) {
    queue_cv.wait(lock, [&] { return !queue.empty() || unallocated_count > 0 || stopping; });
    if (queue.empty() && unallocated_count == 0) break;  // stopping, and everything is written
    batch.swap(queue);
    const std::size_t taken_count = std::exchange(unallocated_count, 0);
    std::copy_n(unallocated.begin(), taken_count, taken.begin());
    lock.unlock();
    const std::size_t count = batch.size() + taken_count;
    bool lost = false;
    try {
      for (std::size_t i = 0; i < taken_count; ++i) batch.push_back(log_writer_detail::record_of(taken[i]));
      write_batch(batch);
    } catch (const std::bad_alloc&) {
      // Memory ran out while the lines were made: they are lost, as nobody could be told.
      lost = true;
    }
    batch.clear();
    lock.lock();
    written += count;
    if (lost) dropped += count;
    written_cv.notify_all();
  }
  if (file_fd >= 0) ::close(file_fd);
  file_fd = -1;
  stopped = true;
  written_cv.notify_all();
}

void LogWriter::State::write_batch(std::vector<log_writer_detail::Record>& batch) {
  namespace detail = log_writer_detail;
  std::string file_text;
  std::string console_text;
  for (const detail::Record& r : batch) {
    // The file moves on at UTC midnight. Lines queued a moment late from another
    // thread keep going to the current file rather than reopening an old one.
    const auto day = detail::day_of(r.time);
    if (day > file_day) {
      detail::append_to_file(file_fd, file_text);
      file_text.clear();
      if (auto fd = detail::open_day_file(options.logs_dir, day)) {
        ::close(file_fd);
        file_fd = *fd;
      }
      // When the new file cannot be opened, lines stay in the previous one.
      file_day = day;
    }
    append_log_line(file_text, r.time, r.level, r.target, r.message, r.fields, false);
    if (options.console) {
      append_log_line(console_text, r.time, r.level, r.target, r.message, r.fields, options.console_colour);
    }
  }
  detail::append_to_file(file_fd, file_text);
  if (options.console && !console_text.empty()) options.console(console_text);
}

Result<std::unique_ptr<LogWriter>> LogWriter::start(LogWriterOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const auto day = log_writer_detail::day_of(state->now());
  auto fd = log_writer_detail::open_day_file(state->options.logs_dir, day);
  if (!fd) return fail(fd.error());
  state->file_fd = *fd;
  state->file_day = day;
  state->thread = start_thread("log writer", [s = state.get()] { s->run(); });
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(state)));
}

LogWriter::LogWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogWriter::~LogWriter() { stop(); }

bool LogWriter::enabled(LogLevel level, std::string_view target) const {
  return state_->options.filter.enabled(level, target);
}

bool LogWriter::push(LogLevel level, std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields) {
  State& s = *state_;
  log_writer_detail::Record record;
  record.time = s.now();
  record.level = level;
  record.target = std::string(target);
  record.message = std::string(message);
  append_log_fields(record.fields, fields);

  bool wake = false;
  {
    std::lock_guard lock(s.queue_mutex);
    if (s.stopping || s.queue.size() >= s.options.capacity) {
      ++s.dropped;
      return false;
    }
    wake = s.queue.empty();
    s.queue.push_back(std::move(record));
    ++s.accepted;
  }
  if (wake) s.queue_cv.notify_one();
  return true;
}

bool LogWriter::push_unallocated(LogLevel level, std::string_view target, std::string_view message,
                                 std::string_view key, std::string_view value) noexcept {
  State& s = *state_;
  const SystemTime time = s.now();
  {
    std::lock_guard lock(s.queue_mutex);
    if (s.stopping || s.unallocated_count >= s.unallocated.size()) {
      ++s.dropped;
      return false;
    }
    log_writer_detail::UnallocatedRecord& r = s.unallocated[s.unallocated_count++];
    r.time = time;
    r.level = level;
    r.target.assign(target);
    r.message.assign(message);
    r.key.assign(key);
    r.value.assign(value);
    ++s.accepted;
  }
  s.queue_cv.notify_one();
  return true;
}

void LogWriter::flush() {
  State& s = *state_;
  std::unique_lock lock(s.queue_mutex);
  const std::uint64_t target = s.accepted;
  s.written_cv.wait(lock, [&] { return s.written >= target || s.stopped; });
}

void LogWriter::stop() {
  State& s = *state_;
  std::lock_guard stop_lock(s.stop_mutex);
  {
    std::lock_guard lock(s.queue_mutex);
    s.stopping = true;
  }
  s.queue_cv.notify_one();
  if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lock(state_->queue_mutex);
  return state_->dropped;
}

void write_to_stdout(std::string_view text) { log_writer_detail::write_all(1, text); }

}  // namespace base
