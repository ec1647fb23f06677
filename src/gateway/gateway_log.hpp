// The gateway's diagnostics: one line per event on standard output, in the application's log
// line format, which the application appends to the model's gateway.log. Lines carry callers,
// sizes, statuses and times, never the key, the seed or the texts of requests and answers.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/log.hpp"

namespace gateway {

inline constexpr std::string_view kLogTarget = "vx_llm_dovureza::gateway";

// Any thread.
void log_line(base::LogLevel level, std::string_view message,
              std::initializer_list<base::LogField> fields = {});

}  // namespace gateway
