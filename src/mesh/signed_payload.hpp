// The byte strings that signatures of mesh records cover, signing and verifying them,
// and the typed unpacking of topic payloads. A signature never covers a record's
// protobuf encoding, so re-encoding a record never breaks its signature.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/records.hpp"

namespace mesh {

// The error of every signature check; its text depends only on the kind.
struct GrantError {
  enum class Kind { Expired, BadSignature, BadKey, Mismatch };
  Kind kind = Kind::BadSignature;

  std::string_view display() const;
  bool operator==(const GrantError&) const = default;
};

using GrantCheck = std::expected<void, GrantError>;

// "quorvel-devcert-v1", L(account), L(device), L(label), L(role), u64be(issued_at).
base::Bytes encode_devcert_payload(const DeviceCert& cert);
// "quorvel-devrevoke-v1", L(account), L(device), u64be(revoked_at), L(reason), L(by_node).
base::Bytes encode_devrevoke_payload(const DeviceRevoke& revoke);
// "quorvel-invite-v1", L(federation), L(seed_node), url count and L(url) each,
// L(pkarr_url), L(group_id), L(channel_id), u64be(expires_ms), L(nonce), L(issuer).
base::Bytes encode_invite_payload(const Invite& invite);
// issuer 0 audience 0 action 0 resource 0 u64be(expires) 0 proof; no tag, no lengths.
base::Bytes grant_signing_bytes(const Grant& grant);

DeviceCert sign_device_cert(const crypto::Ed25519KeyPair& identity, const crypto::PublicKey& device,
                            std::string_view label, std::string_view role, std::uint64_t issued_at);

// A revocation with an empty by_node, signed by `signer`.
DeviceRevoke sign_device_revoke(const crypto::Ed25519KeyPair& signer, const crypto::PublicKey& account,
                                const crypto::PublicKey& device, std::uint64_t revoked_at,
                                std::string_view reason);

// `expires` counts seconds since the Unix epoch.
Grant issue_grant(const crypto::Ed25519KeyPair& issuer, const crypto::PublicKey& audience,
                  std::string_view action, std::string_view resource, std::uint64_t expires,
                  base::ByteView proof);

GrantCheck verify_device_cert(const DeviceCert& cert);

// The issuer's Ed25519 signature over the grant's signing bytes; what the grant admits (its
// audience, action, resource and expiry) is the checking side's to compare.
GrantCheck verify_grant_signature(const Grant& grant);

// `now_ms`: the caller's wall-clock time in Unix milliseconds.
GrantCheck verify_invite(const Invite& invite, std::uint64_t now_ms);

std::expected<crypto::Ed25519Signature, GrantError> signature_from_bytes(base::ByteView bytes);

// Decodes the record that an Any of type URL "quorvel.v1/<topic>" carries. Defined for
// PersonProfile (topic "person") and InferenceProfile (topic "model.llm").
template <class Record>
std::expected<Record, std::string> unpack_payload(const Any& any, std::string_view topic);
template <>
std::expected<PersonProfile, std::string> unpack_payload<PersonProfile>(const Any& any,
                                                                        std::string_view topic);
template <>
std::expected<InferenceProfile, std::string> unpack_payload<InferenceProfile>(const Any& any,
                                                                              std::string_view topic);

}  // namespace mesh
