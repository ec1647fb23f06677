// Expected failures travel as values: Result<T> holds either T or an Error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

// What a caller may branch on. The text is for people; never branch on it.
enum class ErrorKind {
  Other,
  Io,        // the operating system refused a file or socket operation
  DiskFull,  // a write found no space (or no quota) left on its disk; an I/O failure too
  NotFound,  // a file, record or peer that should be there is not
  InvalidInput,
  Parse,  // stored or received bytes do not read as what they should be
  Timeout,
  Cancelled,
};

// Whether the operating system refused the operation, for want of disk space included: what a
// caller that retries or falls back on any I/O failure branches on.
constexpr bool is_io(ErrorKind kind) { return kind == ErrorKind::Io || kind == ErrorKind::DiskFull; }

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // user-facing text, shown unchanged

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  explicit Error(std::string m) : message(std::move(m)) {}

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
