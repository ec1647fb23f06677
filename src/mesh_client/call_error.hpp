// The error of every mesh call, send and dial.
#pragma once

#include <expected>
#include <string>

#include "base/result.hpp"

namespace mesh_client {

struct CallError {
  enum class Kind { Timeout, Text };
  Kind kind = Kind::Text;
  std::string text;  // empty for Timeout

  static CallError timeout() { return CallError{Kind::Timeout, {}}; }
  static CallError from_text(std::string text) { return CallError{Kind::Text, std::move(text)}; }
  bool operator==(const CallError&) const = default;
};

template <class T>
using CallResult = std::expected<T, CallError>;

inline std::unexpected<CallError> call_failed(std::string text) {
  return std::unexpected(CallError::from_text(std::move(text)));
}

// "call timed out" for the time-out case, the text alone otherwise.
std::string fmt_call_error(const CallError& error);

// The same as an error for the page: the text of fmt_call_error, of kind Timeout or Other.
base::Error call_error_text(const CallError& error);

// The other way: a time-out stays a time-out, any other error keeps its text.
CallError call_error_of(const base::Error& error);

}  // namespace mesh_client
