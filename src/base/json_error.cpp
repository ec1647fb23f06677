#include "base/json_error.hpp"

#include <unicode/uchar.h>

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

struct CodePoint {
  char32_t value = 0;
  bool valid = true;  // false: a byte that starts no well-formed UTF-8 sequence
};

// Reads the code point at `at` and moves past it; an ill-formed byte is read alone.
CodePoint next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return {lead, true};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  }
  if (length == 0 || at + length > text.size()) {
    ++at;
    return {0xFFFD, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return {0xFFFD, false};
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return {0xFFFD, false};
  }
  at += length;
  return {value, true};
}

// Whether a character is shown as itself in a message: not a control, format character,
// separator (the space aside), private-use or unassigned code point, nor a combining mark.
bool prints(char32_t c) {
  if (c == U' ') return true;
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return !u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND);
  }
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
  // Quotation marks and backslashes escaped, tab, carriage return, line feed and NUL in their
  // short forms, every other character that does not print (controls, format characters,
  // separators other than the space, combining marks, unassigned code points) as \u{hex};
  // everything else, Chinese text included, unchanged. A byte that is not UTF-8 is shown as the
  // replacement character.
  std::string out = "string \"";
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t start = at;
    const json_error_detail::CodePoint read = json_error_detail::next_code_point(value, at);
    const char32_t c = read.value;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (!json_error_detail::prints(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (read.valid) {
          out.append(value, start, at - start);
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonFound::sequence() { return "sequence"; }

std::string JsonFound::map() { return "map"; }

}  // namespace base
