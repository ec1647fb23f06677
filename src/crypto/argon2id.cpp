/*
 * Checks the caller's parameters against this library's limits, then has libargon2 derive the
 * bytes straight into the caller's buffer. Both steps report through the same ARGON2_* codes, so
 * one failure path wipes the output and picks the error text.
 */
#include "crypto/argon2id.hpp"

#include <argon2.h>

#include <utility>

namespace crypto {

namespace argon2id_detail {

static_assert(kArgon2idMinSaltSize == ARGON2_MIN_SALT_LENGTH);

// Our bounds, checked before libargon2 checks its own (far wider) limits.
int check_bounds(const Argon2idParams& params, base::ByteView salt) {
  // Only upper limits are tested for these three; zero or too small values go on to libargon2,
  // which refuses them. 1048576 KiB passes, 1048577 does not.
  if (params.memory_kib > kArgon2idMaxMemoryKib) return ARGON2_MEMORY_TOO_MUCH;
  if (params.passes > kArgon2idMaxPasses) return ARGON2_TIME_TOO_LARGE;
  if (params.lanes > kArgon2idMaxLanes) return ARGON2_LANES_TOO_MANY;
  if (salt.size() < kArgon2idMinSaltSize) return ARGON2_SALT_TOO_SHORT;
  if (salt.size() > kArgon2idMaxSaltSize) return ARGON2_SALT_TOO_LONG;
  return ARGON2_OK;
}

}  // namespace argon2id_detail

base::Status argon2id(const Argon2idParams& params, base::ByteView password, base::ByteView salt,
                      std::span<std::uint8_t> out) {
  int rc = argon2id_detail::check_bounds(params, salt);
  if (rc == ARGON2_OK) {
    rc = argon2id_hash_raw(params.passes, params.memory_kib, params.lanes, password.data(), password.size(),
                           salt.data(), salt.size(), out.data(), out.size());
  }
  if (rc != ARGON2_OK) {
    wipe(out);
    // Running out of memory or threads says nothing about the parameters, so it is not reported as
    // InvalidInput.
    auto kind = rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL
                    ? base::ErrorKind::Other
                    : base::ErrorKind::InvalidInput;
    return base::fail(argon2_error_message(rc), kind);
  }
  return {};
}

base::Result<SecretKey> argon2id_key(const Argon2idParams& params, base::ByteView password,
                                     base::ByteView salt) {
  SecretKey key;
  // The key is filled in place, so no second buffer here needs wiping.
  if (auto done = argon2id(params, password, salt, key.writable()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return key;
}

}  // namespace crypto
