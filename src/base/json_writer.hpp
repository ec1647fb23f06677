// Writing JSON text, compact or pretty, token by token.
//
// Compact has no whitespace at all. Pretty puts each member or element on its own line, indented
// by two spaces per level, a key followed by ": ", and the closing bracket on its own line at the
// container's indentation; an empty array or object is written [] or {}.
//
// Strings are written as UTF-8 with the JSON escapes: \" and \\, \b \t \n \f \r, \u00xx (lower-case
// hex) for the other bytes below 0x20; everything else, '/' and non-ASCII text included, unchanged.
// A byte that is not part of valid UTF-8 is written as U+FFFD, so the output always reads back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace base {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // inside an object, before the member's value

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_number(std::uint64_t value);
  void signed_number(std::int64_t value);
  void float_number(double value);  // shortest round-trip digits; null when not finite
  void value(const Json& value);    // a generic value, keys in their stored order

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::string open_;  // per open container: 1 while it is still empty
};

// Appends `text` as a JSON string (with its quotation marks).
void append_json_string(std::string& out, std::string_view text);

// A generic value as JSON text.
std::string write_json_value(const Json& value, JsonLayout layout = JsonLayout::Compact);

}  // namespace base
