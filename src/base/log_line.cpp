/*
 * Renders a log event as one line of text, appending to a string the caller owns. Fields are
 * rendered first, on their own, and the finished text is later placed in the line unchanged.
 * Outside text goes through one escaping routine, while colour codes and separators are written
 * directly, since escaping would turn the codes into visible text.
 */
#include "base/log_line.hpp"

namespace base::log_line_detail {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Trace:
      return "\x1b[35m";
  }
  return "";
}

// Bytes from 0x80 up do not count as control characters, so UTF-8 text passes through unescaped.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      out += "\\x";
      // High half first, then low: 0x1b becomes 1 and b, written as \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
}

bool needs_quotes(std::string_view value) {
  // An empty value is written as key="", so that it shows as present but empty.
  if (value.empty()) return true;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '=' || is_control(c)) return true;
  }
  return false;
}

}  // namespace base::log_line_detail

namespace base {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "?";
}

void append_log_fields(std::string& out, std::initializer_list<LogField> fields) {
  namespace detail = log_line_detail;
  for (const LogField& field : fields) {
    out += ' ';
    // A key is escaped but never quoted, so a blank or "=" in it appears as it is.
    detail::append_escaped(out, field.key, false);
    out += '=';
    if (detail::needs_quotes(field.value)) {
      out += '"';
      detail::append_escaped(out, field.value, true);
      out += '"';
    } else {
      detail::append_escaped(out, field.value, false);
    }
  }
}

void append_log_line(std::string& out, SystemTime time, LogLevel level, std::string_view target,
                     std::string_view message, std::string_view fields, bool colour) {
  namespace detail = log_line_detail;
  const std::string_view name = log_level_name(level);
  if (colour) out += detail::kDim;
  out += rfc3339_utc(time);
  if (colour) out += detail::kReset;
  out += ' ';
  // The subtraction is unsigned, so a level name longer than five characters would wrap to a huge
  // count. INFO gets one space, ERROR none.
  out.append(5 - name.size(), ' ');  // levels right-aligned in five columns
  if (colour) out += detail::level_colour(level);
  out += name;
  if (colour) out += detail::kReset;
  out += ' ';
  if (colour) out += detail::kDim;
  detail::append_escaped(out, target, false);
  out += ':';
  if (colour) out += detail::kReset;
  out += ' ';
  detail::append_escaped(out, message, false);
  out += fields;  // escaped when they were rendered
  out += '\n';
}

}  // namespace base
