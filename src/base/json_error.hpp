// The one error value of a failed JSON read, and the texts its messages are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// A failed read: the message and where the reader stopped. A reader of JSON values (no text)
// leaves line and column at 0, meaning no position.
struct JsonError {
  std::string message;
  std::size_t line = 0;    // from 1; 0 when there is no position
  std::size_t column = 0;  // bytes of that line before the point where the reader stopped

  bool has_position() const { return line != 0; }

  // What users see: the message alone, or "<message> at line L column C".
  std::string display() const;

  bool operator==(const JsonError&) const = default;

  // The data errors of record and value readers; none carries a position yet.
  static JsonError missing_field(std::string_view key);
  static JsonError duplicate_field(std::string_view key);
  static JsonError invalid_type(std::string_view found, std::string_view expected);
  static JsonError invalid_value(std::string_view found, std::string_view expected);
  static JsonError invalid_length(std::size_t count, std::string_view expected);
  static JsonError unknown_variant(std::string_view name, std::span<const std::string> variants);
  static JsonError no_variant_matched(std::string_view enum_name);
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// The error as the rest of the application carries it: kind Parse, message the display text.
Error to_error(const JsonError& error);

// How invalid-type and invalid-value messages name the value that was found.
struct JsonFound {
  static std::string null();
  static std::string boolean(bool value);
  static std::string integer(std::uint64_t value);
  static std::string integer(std::int64_t value);
  static std::string floating(double value);  // "floating point `100.0`"
  static std::string string(std::string_view value);
  static std::string sequence();
  static std::string map();
};

}  // namespace base
