// Signing device certificates: the identity key's Ed25519 signature over the certificate's
// payload (domain tag "quorvel-devcert-v1", account, device, label and role each with a 4-byte
// big-endian length, issued_at as 8 bytes big-endian; the signature itself not covered).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/records.hpp"

namespace app::vault {

base::Bytes encode_devcert_payload(const mesh::DeviceCert& cert);

// A certificate for `device` signed by `identity`, whose public key becomes `account`.
mesh::DeviceCert sign_device_cert(const crypto::Ed25519KeyPair& identity, const crypto::PublicKey& device,
                                  std::string_view label, std::string_view role, std::uint64_t issued_at);

}  // namespace app::vault
