// The pairing key agreement: ephemeral X25519 between the two devices, bound by a transcript hash
// to the request id, both identity keys, both exchange keys and (for a device pairing) the new
// device's key; HKDF-SHA256 gives the 32-byte pairing key and the six-digit short code (SAS) that
// the user compares. Grants are sealed under the pairing key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::pairing {

inline constexpr const char* kOpenFailedText = "解密失败";

// The inputs of one side. A names the approving device's identity, B the new device's temporary
// identity, C the new device's exchange key, D the approving device's exchange key.
struct PairKeyInput {
  crypto::KeyView own_secret;
  crypto::KeyView peer_public;
  std::string_view rid;
  crypto::KeyView a;
  crypto::KeyView b;
  crypto::KeyView c;
  crypto::KeyView d;
  std::optional<crypto::PublicKey> device_key;
};

struct PairKey {
  std::string sas;  // "ddd ddd"
  crypto::SecretKey key;
};

// Fails with "临时公钥无效" when the peer's key gives an all-zero shared secret.
base::Result<PairKey> derive_pair_key(const PairKeyInput& input);

// The SAS text of n (below 1000000): three digits, a blank, three digits.
std::string format_sas(std::uint32_t n);

// HMAC-SHA256 (RFC 2104) and the HKDF-SHA256 steps (RFC 5869) the agreement is made of.
crypto::SecretKey hmac_sha256(base::ByteView key, base::ByteView message);
// HKDF-Expand for at most 32 bytes of output.
void hkdf_expand(crypto::KeyView prk, std::string_view info, std::span<std::uint8_t> out);

// Nonce, ciphertext and tag under the pairing key; "加密失败" when the cipher refuses.
base::Result<base::Bytes> pair_seal(crypto::KeyView key, base::ByteView plaintext);
// "密文过短" for a box of 23 bytes or fewer, "解密失败" for any other failure.
base::Result<base::Bytes> pair_open(crypto::KeyView key, base::ByteView box);

}  // namespace app::pairing
