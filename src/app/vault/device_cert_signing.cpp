/*
 * Builds the byte string that a device certificate's signature covers, and creates certificates
 * signed over it. The signer fills in the certificate first and then encodes it, so signature and
 * fields agree. Changing the tag, the field order or a width gives different bytes, and signatures
 * made before no longer match.
 */
#include "app/vault/device_cert_signing.hpp"

#include <string>

namespace app::vault {

namespace device_cert_signing_detail {

void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length in front keeps neighbouring fields apart: without it, "ab" then "c" and "a" then "bc"
// would give the same bytes.
void put_field(base::Bytes& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace device_cert_signing_detail

base::Bytes encode_devcert_payload(const mesh::DeviceCert& cert) {
  namespace d = device_cert_signing_detail;
  constexpr std::string_view kTag = "quorvel-devcert-v1";
  // The tag is a fixed 18 bytes and goes in without a length.
  base::Bytes out(kTag.begin(), kTag.end());
  d::put_field(out, cert.account());
  d::put_field(out, cert.device());
  d::put_field(out, cert.label());
  d::put_field(out, cert.role());
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(cert.issued_at() >> shift));
  return out;
}

mesh::DeviceCert sign_device_cert(const crypto::Ed25519KeyPair& identity, const crypto::PublicKey& device,
                                  std::string_view label, std::string_view role, std::uint64_t issued_at) {
  mesh::DeviceCert cert;
  const auto& account = identity.public_key();
  cert.set_account(std::string(account.begin(), account.end()));
  cert.set_device(std::string(device.begin(), device.end()));
  cert.set_label(std::string(label));
  cert.set_role(std::string(role));
  cert.set_issued_at(issued_at);
  // All covered fields must be set by now; the payload leaves out sig, which is set last.
  const auto signature = identity.sign(encode_devcert_payload(cert));
  cert.set_sig(std::string(signature.begin(), signature.end()));
  return cert;
}

}  // namespace app::vault
