#include "base/os_error.hpp"

#include <errno.h>
#include <string.h>

namespace base {
namespace {

// Whether `ec` carries an errno value.
bool is_errno_category(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

}  // namespace

bool is_disk_full(int code) { return code == ENOSPC || code == EDQUOT; }

std::string error_code_text(const std::error_code& ec) {
  if (is_errno_category(ec) && is_disk_full(ec.value())) return std::string(kDiskFullText);
  if (is_errno_category(ec) && ec.value() == EROFS) return std::string(kReadOnlyDiskText);
  return ec.message();
}

std::string os_error_text(int code) {
  // The full or read-only disk's cause is the user's text, whole: no system number after it.
  if (is_disk_full(code)) return std::string(kDiskFullText);
  if (code == EROFS) return std::string(kReadOnlyDiskText);
  char buffer[256];
  // GNU strerror_r: thread-safe, may return a static string instead of filling the buffer.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  std::string text = message ? message : "Unknown error";
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

Error os_error(int code) {
  return Error(is_disk_full(code) ? ErrorKind::DiskFull : ErrorKind::Io, os_error_text(code));
}

Error os_error(const std::error_code& ec) {
  const bool full = is_errno_category(ec) && is_disk_full(ec.value());
  return Error(full ? ErrorKind::DiskFull : ErrorKind::Io, error_code_text(ec));
}

}  // namespace base
