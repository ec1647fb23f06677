// The text form of one log line: time stamp, level, target, message, fields.
//
//   2025-01-31T08:09:10.123456Z  INFO quorvel_app_lib::runtime: started path=/x
//
// Control characters in any part are written as escapes (\n, \x1b, ...), so one
// event is always one line and the file never holds terminal codes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace base {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// Appends " key=value" per field; a value that is empty or holds blanks, quotes, "="
// or control characters is written in double quotes.
void append_log_fields(std::string& out, std::initializer_list<LogField> fields);

// Appends one line ending in a line feed. `fields` is the output of append_log_fields.
// With `colour`, ANSI codes dim the time stamp and target and colour the level.
void append_log_line(std::string& out, SystemTime time, LogLevel level, std::string_view target,
                     std::string_view message, std::string_view fields, bool colour);

}  // namespace base
