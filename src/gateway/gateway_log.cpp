/*
 * Builds each log line in full before taking the lock, so the lock covers just the write and
 * flush, and lines from concurrent callers do not mix.
 */
#include "gateway/gateway_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/log_line.hpp"

namespace gateway {

namespace gateway_log_detail {
std::mutex output_lock;  // guards standard output
}

void log_line(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields) {
  std::string field_text;
  base::append_log_fields(field_text, fields);
  std::string line;
  base::append_log_line(line, std::chrono::system_clock::now(), level, kLogTarget, message, field_text,
                        false);
  std::lock_guard lock(gateway_log_detail::output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Redirected standard output is usually block-buffered; flushing hands each line over at once.
  std::fflush(stdout);
}

}  // namespace gateway
