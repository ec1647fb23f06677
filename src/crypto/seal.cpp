/*
 * Encrypts and authenticates byte strings with libsodium's XChaCha20-Poly1305. seal writes nonce,
 * ciphertext and tag into one buffer, and open reads the nonce back from the front of it, so the
 * key is all the two sides must share beforehand.
 */
#include "crypto/seal.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace crypto {

static_assert(kSealNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

base::Result<base::Bytes> seal(KeyView key, base::ByteView plaintext) {
  ensure_sodium();
  // Tested before the buffer is sized, so adding the overhead cannot wrap around.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return base::fail(kSealFailedText, base::ErrorKind::InvalidInput);
  }
  base::Bytes box(plaintext.size() + kSealOverhead);
  // The nonce must be in place before encryption, which reads it from the start of the same
  // buffer.
  randombytes_buf(box.data(), kSealNonceSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kSealNonceSize, &written, plaintext.data(),
                                                 plaintext.size(), nullptr, 0, nullptr, box.data(),
                                                 key.data()) != 0 ||
      written != plaintext.size() + kSealTagSize) {
    return base::fail(kSealFailedText);
  }
  return box;
}

base::Result<base::Bytes> open(KeyView key, base::ByteView box) {
  ensure_sodium();
  if (box.size() < kSealNonceSize) return base::fail(kBoxTooShortText, base::ErrorKind::Parse);
  // Keeps the subtraction below from wrapping. A box of 23 bytes is too short, 24 to 39 bytes fail
  // here, and 40 bytes can hold an empty plaintext.
  if (box.size() < kSealOverhead) return base::fail(kOpenFailedText, base::ErrorKind::Parse);
  base::Bytes plaintext(box.size() - kSealOverhead);
  unsigned long long written = 0;
  // The tag is checked before any plaintext is released; on failure the buffer is dropped.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr,
                                                 box.data() + kSealNonceSize, box.size() - kSealNonceSize,
                                                 nullptr, 0, box.data(), key.data()) != 0) {
    return base::fail(kOpenFailedText, base::ErrorKind::Parse);
  }
  plaintext.resize(written);
  return plaintext;
}

}  // namespace crypto
