// Entity ids as the page writes them (64 hexadecimal digits of a 32-byte public key), and the
// public key of an Ed25519 secret.
#pragma once

#include <string_view>

#include "app/connection/text_rules.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

using connection::kEntityIdHexText;
using connection::kEntityIdLengthText;

// The 32 bytes of `text` after trimming Unicode white space at both ends: exactly 64 bytes of
// ASCII hexadecimal digits in either case, else "需要 64 位十六进制的公钥/EntityId" (another
// length in bytes) or "非法十六进制" (a byte that is no hexadecimal digit).
base::Result<crypto::PublicKey> parse_entity_id(std::string_view text);

// The Ed25519 public key of a 32-byte secret; the derived key material is wiped.
crypto::PublicKey secret_to_public(const crypto::SecretKey& secret);

}  // namespace app::state
