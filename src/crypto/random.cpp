#include "crypto/random.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace crypto {

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

base::Bytes random_bytes(std::size_t count) {
  base::Bytes out(count);
  random_fill(out);
  return out;
}

}  // namespace crypto
