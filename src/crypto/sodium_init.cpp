#include "crypto/sodium_init.hpp"

#include <sodium.h>

#include <cstdlib>

namespace crypto {

void ensure_sodium() {
  // A function-local static is initialised once even under concurrent callers.
  static const bool started = sodium_init() >= 0;
  if (!started) std::abort();
}

}  // namespace crypto
