// The process-wide logger: log.hpp writes to it, log_setup.hpp installs it.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/log_setup.hpp"

namespace base::log_detail {

// Installed writers are never freed: a thread that loaded the pointer just before
// stop_logging may still push to it, which a stopped writer answers by dropping.
std::atomic<LogWriter*> g_installed{nullptr};
std::mutex g_install_mutex;  // serialises init and stop

// The vector is itself never deleted, so static destruction at exit does not destroy the writers
// while other threads may still be logging. It has no lock of its own: stop_logging touches it
// under g_install_mutex.
std::vector<std::unique_ptr<LogWriter>>& retired() {
  static auto* writers = new std::vector<std::unique_ptr<LogWriter>>();
  return *writers;
}

}  // namespace base::log_detail

namespace base {

bool log_enabled(LogLevel level, std::string_view target) {
  LogWriter* writer = log_detail::g_installed.load(std::memory_order_acquire);
  return writer != nullptr && writer->enabled(level, target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // Loaded once, so the filter check and the push use the same writer even if stop_logging swaps
  // the pointer in between.
  LogWriter* writer = log_detail::g_installed.load(std::memory_order_acquire);
  if (writer == nullptr || !writer->enabled(level, target)) return;
  writer->push(level, target, message, fields);
}

void log_write_unallocated(LogLevel level, std::string_view target, std::string_view message,
                           std::string_view key, std::string_view value) noexcept {
  LogWriter* writer = log_detail::g_installed.load(std::memory_order_acquire);
  if (writer == nullptr || !writer->enabled(level, target)) return;
  writer->push_unallocated(level, target, message, key, value);
}

bool console_colour_allowed(const char* no_color_value) {
  // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
  return no_color_value == nullptr || *no_color_value == '\0';
}

Status init_logging(const std::filesystem::path& logs_dir) {
  LogWriterOptions options;
  options.logs_dir = logs_dir;
  options.filter = LogFilter::from_env_value(std::getenv(kLogFilterEnv));
  options.console = write_to_stdout;
  options.console_colour = console_colour_allowed(std::getenv("NO_COLOR"));
  return init_logging(std::move(options));
}

Status init_logging(LogWriterOptions options) {
  std::lock_guard lock(log_detail::g_install_mutex);
  // While a logger is installed, a second call succeeds and its options are dropped. After
  // stop_logging a new writer can be started.
  if (log_detail::g_installed.load(std::memory_order_acquire) != nullptr) return {};
  auto writer = LogWriter::start(std::move(options));
  if (!writer) return fail(writer.error());
  // From here the raw pointer owns the writer until stop_logging passes it to retired(). The
  // release store pairs with the acquire loads, so a thread that sees the pointer sees a fully
  // built writer.
  log_detail::g_installed.store(writer->release(), std::memory_order_release);
  return {};
}

void flush_logging() {
  if (LogWriter* writer = log_detail::g_installed.load(std::memory_order_acquire)) writer->flush();
}

void stop_logging() {
  std::lock_guard lock(log_detail::g_install_mutex);
  // The pointer is cleared before the writer stops, so later events return at once. The mutex is
  // held through stop(), which keeps init_logging from starting another writer until this one is
  // done; a repeated stop finds null.
  LogWriter* writer = log_detail::g_installed.exchange(nullptr, std::memory_order_acq_rel);
  if (writer == nullptr) return;
  writer->stop();
  log_detail::retired().emplace_back(writer);
}

}  // namespace base
