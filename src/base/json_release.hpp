// Giving a JSON value's memory back without allocating.
//
// The library's destructor of a non-empty array or object first moves its elements into a vector
// of its own, so destroying a value allocates; when memory has run out, that allocation throws
// inside a destructor and ends the process. release_json empties the containers deepest first
// instead, so that each one is empty when it is destroyed. Use it where a large value dies while
// memory may be short: a reply after its text is written, a value left half built by a failed
// allocation (ReleaseJsonOnFailure), a buffer that a reader holds while it reads from it
// (ReleaseJsonOnExit).
#pragma once

#include <exception>
#include <string>

#include "base/json_fwd.hpp"

namespace base {

// Leaves `value` null, its memory given back; allocates nothing and never throws.
void release_json(Json& value) noexcept;

// Releases the value it watches when its scope is left by an exception, as when an allocation
// fails while the value is built; a scope left normally leaves the value alone.
class ReleaseJsonOnFailure {
 public:
  explicit ReleaseJsonOnFailure(Json& value) noexcept
      : value_(value), exceptions_(std::uncaught_exceptions()) {}
  ReleaseJsonOnFailure(const ReleaseJsonOnFailure&) = delete;
  ReleaseJsonOnFailure& operator=(const ReleaseJsonOnFailure&) = delete;
  ~ReleaseJsonOnFailure() {
    if (std::uncaught_exceptions() > exceptions_) release_json(value_);
  }

 private:
  Json& value_;
  int exceptions_;
};

// Releases the value it watches however its scope is left: for a value held only while a piece
// of work reads from it (a buffer of members), whose destructor would allocate.
class ReleaseJsonOnExit {
 public:
  explicit ReleaseJsonOnExit(Json& value) noexcept : value_(value) {}
  ReleaseJsonOnExit(const ReleaseJsonOnExit&) = delete;
  ReleaseJsonOnExit& operator=(const ReleaseJsonOnExit&) = delete;
  ~ReleaseJsonOnExit() { release_json(value_); }

 private:
  Json& value_;
};

// The value of JSON text this program wrote itself (a record's encoding), or a discarded value
// when the text does not parse; a failed allocation leaves nothing behind that allocates to go.
Json value_of_own_text(const std::string& text);

}  // namespace base
