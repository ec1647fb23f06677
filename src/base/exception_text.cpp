/*
 * Picks an exception's display text by a pointer dynamic_cast, which yields null rather than
 * throwing.
 */
#include "base/exception_text.hpp"

#include <new>

namespace base {

std::string exception_text(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return std::string(kOutOfMemoryText);
  return failure.what();
}

}  // namespace base
