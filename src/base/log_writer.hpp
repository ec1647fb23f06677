// The logger behind log.hpp: a bounded queue of lines and one writer thread that
// appends them to a daily file and, optionally, to the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/result.hpp"

namespace base {

// Lines waiting for the writer at most; further lines are dropped, never waited for.
inline constexpr std::size_t kLogQueueCapacity = 128000;

// Events queued without allocating that wait for the writer at most.
inline constexpr std::size_t kLogUnallocatedSlots = 16;

// Daily files are named this prefix, a full stop and the UTC date: app.log.2025-01-31.
inline constexpr std::string_view kLogFilePrefix = "app.log";

using LogClock = std::function<SystemTime()>;
using LogConsole = std::function<void(std::string_view)>;

struct LogWriterOptions {
  std::filesystem::path logs_dir;  // holds the daily files; the caller creates it
  LogFilter filter = LogFilter::defaults();
  LogConsole console;  // receives console text; empty: no console output
  bool console_colour = false;
  LogClock clock;  // time of each event; empty: the system clock
  std::size_t capacity = kLogQueueCapacity;
};

class LogWriter {
 public:
  // Opens the file of the current UTC day for appending and starts the writer
  // thread; an ErrorKind::Io error when the file cannot be opened.
  static Result<std::unique_ptr<LogWriter>> start(LogWriterOptions options);

  ~LogWriter();  // stop()
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  bool enabled(LogLevel level, std::string_view target) const;

  // Queues one event, stamped now; false when it was dropped (queue full or stopped).
  // Does not consult the filter.
  bool push(LogLevel level, std::string_view target, std::string_view message,
            std::initializer_list<LogField> fields = {});

  // Queues one event without allocating (see log_write_unallocated); false when it was dropped
  // (every slot taken, or stopped). Does not consult the filter.
  bool push_unallocated(LogLevel level, std::string_view target, std::string_view message,
                        std::string_view key, std::string_view value) noexcept;

  // Returns once every line queued before the call has been handed to the outputs.
  void flush();

  // Writes what is queued, then ends the writer thread; later lines are dropped.
  void stop();

  std::uint64_t dropped() const;

 private:
  struct State;
  explicit LogWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The standard-output console: writes the text to file descriptor 1.
void write_to_stdout(std::string_view text);

}  // namespace base
