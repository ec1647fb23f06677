#include "base/os_error.hpp"

#include <errno.h>
#include <string.h>

namespace base {

bool is_disk_full(int code) { return code == ENOSPC || code == EDQUOT; }

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    if (is_disk_full(ec.value())) return std::string(kDiskFullText);
  }
  return ec.message();
}

std::string os_error_text(int code) {
  // The full disk's cause is the user's text, whole: no system number after it.
  if (is_disk_full(code)) return std::string(kDiskFullText);
  char buffer[256];
  // GNU strerror_r: thread-safe, may return a static string instead of filling the buffer.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  std::string text = message ? message : "Unknown error";
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace base
