#include "crypto/sha256.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace crypto {

Sha256Digest sha256(base::ByteView data) {
  ensure_sodium();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

}  // namespace crypto
