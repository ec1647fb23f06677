#include "base/os_error.hpp"

#include <string.h>

namespace base {

std::string os_error_text(int code) {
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
