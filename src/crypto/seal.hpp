// Sealed boxes: XChaCha20-Poly1305 (IETF) under a 32-byte key, no associated
// data. A box is the 24-byte random nonce, then the ciphertext, then the
// 16-byte tag: always 40 bytes longer than the plaintext.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace crypto {

inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;

// Error texts of seal and open.
inline constexpr const char* kSealFailedText = "加密失败";
inline constexpr const char* kBoxTooShortText = "密文过短";
inline constexpr const char* kOpenFailedText = "解密失败（口令错误或数据损坏）";

// Seals `plaintext` under `key` with a fresh random nonce.
// Fails (kSealFailedText) only when the plaintext is too large for the cipher.
base::Result<base::Bytes> seal(KeyView key, base::ByteView plaintext);

// Opens a box made by seal. Fails with ErrorKind::Parse and
//  - kBoxTooShortText when the box is shorter than the nonce;
//  - kOpenFailedText when it does not authenticate under `key`: wrong key,
//    any byte changed, or too short to hold the tag.
base::Result<base::Bytes> open(KeyView key, base::ByteView box);

}  // namespace crypto
