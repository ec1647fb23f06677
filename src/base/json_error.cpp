#include "base/json_error.hpp"

#include <cstdio>

#include "base/json_float.hpp"

namespace base::json_error_detail {

std::string in_backquotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('`');
  out += text;
  out.push_back('`');
  return out;
}

}  // namespace base::json_error_detail

namespace base {

using json_error_detail::in_backquotes;

std::string JsonError::display() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError JsonError::missing_field(std::string_view key) { return {"missing field " + in_backquotes(key)}; }

JsonError JsonError::duplicate_field(std::string_view key) {
  return {"duplicate field " + in_backquotes(key)};
}

JsonError JsonError::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

JsonError JsonError::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

JsonError JsonError::invalid_length(std::size_t count, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(count) + ", expected ";
  m += expected;
  return {std::move(m)};
}

JsonError JsonError::unknown_variant(std::string_view name, std::span<const std::string> variants) {
  std::string m = "unknown variant " + in_backquotes(name) + ", ";
  switch (variants.size()) {
    case 0:
      m += "there are no variants";
      break;
    case 1:
      m += "expected " + in_backquotes(variants[0]);
      break;
    case 2:
      m += "expected " + in_backquotes(variants[0]) + " or " + in_backquotes(variants[1]);
      break;
    default:
      m += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) m += ", ";
        m += in_backquotes(variants[i]);
      }
  }
  return {std::move(m)};
}

JsonError JsonError::no_variant_matched(std::string_view enum_name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += enum_name;
  return {std::move(m)};
}

Error to_error(const JsonError& error) { return Error(ErrorKind::Parse, error.display()); }

std::string JsonFound::null() { return "null"; }

std::string JsonFound::boolean(bool value) { return "boolean " + in_backquotes(value ? "true" : "false"); }

std::string JsonFound::integer(std::uint64_t value) {
  return "integer " + in_backquotes(std::to_string(value));
}

std::string JsonFound::integer(std::int64_t value) {
  return "integer " + in_backquotes(std::to_string(value));
}

std::string JsonFound::floating(double value) {
  return "floating point " + in_backquotes(float_message_text(value));
}

std::string JsonFound::string(std::string_view value) {
  // Quoted the way the messages have always shown text: quotation marks, backslashes and control
  // characters escaped, everything else unchanged.
  std::string out = "string \"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonFound::sequence() { return "sequence"; }

std::string JsonFound::map() { return "map"; }

}  // namespace base
