/*
 * Wraps the BLAKE3 C library, with its hasher on the stack for one-shot use and inside the
 * object's own byte array for input in pieces. The casts in as_hasher are the only route from that
 * array to the C type.
 */
#include "crypto/blake3.hpp"

#include <blake3.h>

namespace crypto {

namespace blake3_detail {

// A library whose state outgrew the array would write past its end, so the build stops instead.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher::kStateSize is too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher state is under-aligned");

blake3_hasher* as_hasher(std::byte* state) { return reinterpret_cast<blake3_hasher*>(state); }

const blake3_hasher* as_hasher(const std::byte* state) {
  return reinterpret_cast<const blake3_hasher*>(state);
}

}  // namespace blake3_detail

Blake3Digest blake3_hash(base::ByteView data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(blake3_detail::as_hasher(state_.data())); }

Blake3Hasher& Blake3Hasher::update(base::ByteView data) {
  blake3_hasher_update(blake3_detail::as_hasher(state_.data()), data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  // Finalizing reads the state without changing it, which lets this method be const.
  blake3_hasher_finalize(blake3_detail::as_hasher(state_.data()), out.data(), out.size());
  return out;
}

}  // namespace crypto
