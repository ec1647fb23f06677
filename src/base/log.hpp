// Levelled log events tagged with the emitting module. Cheap to include.
//
//   inline constexpr base::Logger kLog{"quorvel_app_lib::runtime"};
//   kLog.info("vault unlocked", {{"identities", count}});
//
// Events go to the process-wide logger that init_logging (log_setup.hpp) installs;
// before that, or when the filter rejects them, they cost one atomic load and a lookup.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// One key=value pair attached to an event.
struct LogField {
  std::string_view key;
  std::string value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
  LogField(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
};

// True when an event of this level and target would be written.
bool log_enabled(LogLevel level, std::string_view target);

// Queues one event for the writer thread; never waits for it.
void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Queues one event without allocating, for where memory has run out: the texts are copied, each cut
// to a fixed length, into one of a few slots kept for this; with none free the event is dropped.
// `key` and `value` are one field, left out when `key` is empty.
void log_write_unallocated(LogLevel level, std::string_view target, std::string_view message,
                           std::string_view key = {}, std::string_view value = {}) noexcept;

// A module's tag, with one call per level.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(LogLevel level) const { return log_enabled(level, target_); }

  void error(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log_write(LogLevel::Error, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log_write(LogLevel::Warn, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log_write(LogLevel::Info, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log_write(LogLevel::Debug, target_, message, fields);
  }
  void trace(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log_write(LogLevel::Trace, target_, message, fields);
  }

 private:
  std::string_view target_;
};

}  // namespace base
