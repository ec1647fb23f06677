// How an operating-system error reads for people.
#pragma once

#include <string>

namespace base {

// The system's message for errno value `code`, then " (os error <code>)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace base
