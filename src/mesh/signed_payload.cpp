/*
 * Builds the exact bytes that device certificates, revocations, invites and grants are signed
 * over, and signs or verifies them. Signing fills in the record first, encodes its payload without
 * the signature field, and stores the signature last. Verifying rebuilds the same payload from the
 * received record, so both sides depend on one encoder and on its field order. Checks on sizes,
 * keys and roles come before the signature check, which reads the key without testing its length.
 * The end of the unit unpacks typed profiles from an Any.
 */
#include "mesh/signed_payload.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "mesh/identity_codec.hpp"

namespace mesh {

namespace signed_payload_detail {

// Each tag opens its payload, so that a signature over one of these three kinds does not pass for
// another. Changing a tag invalidates the signatures already made with it.
constexpr std::string_view kDevcertTag = "quorvel-devcert-v1";
constexpr std::string_view kDevrevokeTag = "quorvel-devrevoke-v1";
constexpr std::string_view kInviteTag = "quorvel-invite-v1";

void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(base::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_raw(base::Bytes& out, std::string_view bytes) {
  // resize and copy rather than insert: g++ 12 at -O3 warns falsely about insert here.
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// The length in front keeps neighbouring fields apart: "ab", "c" and "a", "bc" would be the same
// bytes without it. An empty field still adds its four zero bytes.
void put_field(base::Bytes& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

std::string_view key_text(const crypto::PublicKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// A usable Ed25519 public key: 32 bytes that decode to a curve point.
bool usable_public_key(const std::string& key) {
  // The size test has to come first, because the libsodium call reads 32 bytes whatever the string
  // holds.
  return key.size() == crypto::kKeySize &&
         crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key.data())) == 1;
}

// The key must already have passed usable_public_key: the view below takes kKeySize bytes from it
// unchecked. A signature of the wrong length yields BadKey, one that does not match yields
// BadSignature.
GrantCheck check_signature(const std::string& key, const base::Bytes& payload, const std::string& sig) {
  auto signature = signature_from_bytes(base::as_bytes(sig));
  if (!signature) return std::unexpected(signature.error());
  const crypto::KeyView key_view(reinterpret_cast<const std::uint8_t*>(key.data()), crypto::kKeySize);
  if (!crypto::ed25519_verify(key_view, payload, *signature)) {
    return std::unexpected(GrantError{GrantError::Kind::BadSignature});
  }
  return {};
}

std::unexpected<GrantError> fail_with(GrantError::Kind kind) { return std::unexpected(GrantError{kind}); }

std::string signature_text(const crypto::Ed25519Signature& sig) {
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

}  // namespace signed_payload_detail

std::string_view GrantError::display() const {
  switch (kind) {
    case Kind::Expired:
      return "grant expired";
    case Kind::BadSignature:
      return "bad signature";
    case Kind::BadKey:
      return "bad key/signature bytes";
    case Kind::Mismatch:
      return "grant action/resource mismatch";
  }
  // Reached only if kind holds a value outside the four above.
  return "bad signature";
}

base::Bytes encode_devcert_payload(const DeviceCert& cert) {
  using namespace signed_payload_detail;
  base::Bytes out;
  // Four length prefixes of 4 bytes and 8 for the time. With 32-byte keys, the label "phone" and
  // the role "member" that is 18 + 16 + 32 + 32 + 5 + 6 + 8 = 117 bytes.
  out.reserve(kDevcertTag.size() + 4 * 4 + cert.account().size() + cert.device().size() +
              cert.label().size() + cert.role().size() + 8);
  put_raw(out, kDevcertTag);
  put_field(out, cert.account());
  put_field(out, cert.device());
  put_field(out, cert.label());
  put_field(out, cert.role());
  put_u64(out, cert.issued_at());
  return out;
}

// The time stands between the device and the reason here, not at the end as in a certificate; the
// order is part of what is signed.
base::Bytes encode_devrevoke_payload(const DeviceRevoke& revoke) {
  using namespace signed_payload_detail;
  base::Bytes out;
  put_raw(out, kDevrevokeTag);
  put_field(out, revoke.account());
  put_field(out, revoke.device());
  put_u64(out, revoke.revoked_at());
  put_field(out, revoke.reason());
  put_field(out, revoke.by_node());
  return out;
}

base::Bytes encode_invite_payload(const Invite& invite) {
  using namespace signed_payload_detail;
  base::Bytes out;
  put_raw(out, kInviteTag);
  put_field(out, invite.federation());
  put_field(out, invite.seed_node());
  // The count marks where the list of URLs ends, so a URL cannot be taken for the pkarr_url that
  // follows it.
  put_u32(out, static_cast<std::uint32_t>(invite.relay_urls_size()));
  for (const auto& url : invite.relay_urls()) put_field(out, url);
  put_field(out, invite.pkarr_url());
  put_field(out, invite.group_id());
  put_field(out, invite.channel_id());
  put_u64(out, invite.expires_ms());
  put_field(out, invite.nonce());
  put_field(out, invite.issuer());
  return out;
}

// Unlike the other payloads this one has no tag and no lengths: a zero byte follows each field but
// the last, and expires goes in as 8 big-endian bytes. A change to this layout would stop existing
// grants from verifying.
base::Bytes grant_signing_bytes(const Grant& grant) {
  using namespace signed_payload_detail;
  base::Bytes out;
  put_raw(out, grant.issuer());
  out.push_back(0);
  put_raw(out, grant.audience());
  out.push_back(0);
  put_raw(out, grant.action());
  out.push_back(0);
  put_raw(out, grant.resource());
  out.push_back(0);
  put_u64(out, grant.expires());
  out.push_back(0);
  put_raw(out, grant.proof());
  return out;
}

DeviceCert sign_device_cert(const crypto::Ed25519KeyPair& identity, const crypto::PublicKey& device,
                            std::string_view label, std::string_view role, std::uint64_t issued_at) {
  using namespace signed_payload_detail;
  DeviceCert cert;
  cert.set_account(std::string(key_text(identity.public_key())));
  cert.set_device(std::string(key_text(device)));
  cert.set_label(std::string(label));
  cert.set_role(std::string(role));
  cert.set_issued_at(issued_at);
  // Signed once every other field is set; a later change to one of them makes verify_device_cert
  // fail.
  cert.set_sig(signature_text(identity.sign(encode_devcert_payload(cert))));
  return cert;
}

DeviceRevoke sign_device_revoke(const crypto::Ed25519KeyPair& signer, const crypto::PublicKey& account,
                                const crypto::PublicKey& device, std::uint64_t revoked_at,
                                std::string_view reason) {
  using namespace signed_payload_detail;
  DeviceRevoke revoke;
  revoke.set_account(std::string(key_text(account)));
  revoke.set_device(std::string(key_text(device)));
  revoke.set_revoked_at(revoked_at);
  revoke.set_reason(std::string(reason));
  // by_node is still empty at this point and is signed as a zero length, so setting it afterwards
  // changes the payload and the signature no longer matches.
  revoke.set_sig(signature_text(signer.sign(encode_devrevoke_payload(revoke))));
  return revoke;
}

Grant issue_grant(const crypto::Ed25519KeyPair& issuer, const crypto::PublicKey& audience,
                  std::string_view action, std::string_view resource, std::uint64_t expires,
                  base::ByteView proof) {
  using namespace signed_payload_detail;
  Grant grant;
  grant.set_issuer(std::string(key_text(issuer.public_key())));
  grant.set_audience(std::string(key_text(audience)));
  grant.set_action(std::string(action));
  grant.set_resource(std::string(resource));
  grant.set_expires(expires);
  grant.set_proof(std::string(base::as_text(proof)));
  grant.set_signature(signature_text(issuer.sign(grant_signing_bytes(grant))));
  return grant;
}

// Cheap comparisons come first and the curve arithmetic last. Success shows that the account key
// signed these fields; issued_at is covered by the signature but not compared with any clock.
GrantCheck verify_device_cert(const DeviceCert& cert) {
  using namespace signed_payload_detail;
  using Kind = GrantError::Kind;
  if (cert.account().size() != crypto::kKeySize || cert.device().size() != crypto::kKeySize) {
    return fail_with(Kind::BadKey);
  }
  if (cert.device() == cert.account()) return fail_with(Kind::BadKey);
  // The comparison is exact, so "Admin" or an empty role is a Mismatch.
  if (cert.role() != "admin" && cert.role() != "member") return fail_with(Kind::Mismatch);
  if (!usable_public_key(cert.account())) return fail_with(Kind::BadKey);
  return check_signature(cert.account(), encode_devcert_payload(cert), cert.sig());
}

// Looks at the issuer's key and signature alone; expiry, audience, action, resource and proof are
// left for the caller to judge.
GrantCheck verify_grant_signature(const Grant& grant) {
  using namespace signed_payload_detail;
  if (!usable_public_key(grant.issuer())) return fail_with(GrantError::Kind::BadKey);
  return check_signature(grant.issuer(), grant_signing_bytes(grant), grant.signature());
}

GrantCheck verify_invite(const Invite& invite, std::uint64_t now_ms) {
  using namespace signed_payload_detail;
  using Kind = GrantError::Kind;
  // Zero means no expiry, and the last millisecond still counts: with expires_ms 1000 the invite
  // holds at 1000 and is Expired at 1001.
  if (invite.expires_ms() != 0 && now_ms > invite.expires_ms()) return fail_with(Kind::Expired);
  if (invite.seed_node().size() != crypto::kKeySize) return fail_with(Kind::BadKey);
  if (invite.issuer().size() != crypto::kKeySize) return fail_with(Kind::BadKey);
  if (!usable_public_key(invite.issuer())) return fail_with(Kind::BadKey);
  return check_signature(invite.issuer(), encode_invite_payload(invite), invite.sig());
}

std::expected<crypto::Ed25519Signature, GrantError> signature_from_bytes(base::ByteView bytes) {
  // The exact size is required before the copy, since sig is a fixed array that a longer input
  // would overrun.
  if (bytes.size() != crypto::kEd25519SignatureSize)
    return std::unexpected(GrantError{GrantError::Kind::BadKey});
  crypto::Ed25519Signature sig;
  std::copy(bytes.begin(), bytes.end(), sig.begin());
  return sig;
}

namespace signed_payload_detail {

// The type URL is compared before anything is decoded, because protobuf bytes may parse as a
// record they were not written as. For the topic "person" it must be exactly "quorvel.v1/person".
// Both failures come back as plain text, the second with the field path of the decode error.
template <class Record, class Decode>
std::expected<Record, std::string> unpack_with(const Any& any, std::string_view topic, Decode decode) {
  const std::string expected = "quorvel.v1/" + std::string(topic);
  if (any.type_url() != expected) {
    return std::unexpected("type_url mismatch: want " + expected + ", got " + any.type_url());
  }
  auto record = decode(base::as_bytes(any.value()));
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

}  // namespace signed_payload_detail

// Each specialization pairs a record type with its decoder, while the topic still comes from the
// caller, so a topic that does not fit the type fails only at run time.
template <>
std::expected<PersonProfile, std::string> unpack_payload<PersonProfile>(const Any& any,
                                                                        std::string_view topic) {
  return signed_payload_detail::unpack_with<PersonProfile>(any, topic, decode_person_profile);
}

template <>
std::expected<InferenceProfile, std::string> unpack_payload<InferenceProfile>(const Any& any,
                                                                              std::string_view topic) {
  return signed_payload_detail::unpack_with<InferenceProfile>(any, topic, decode_inference_profile);
}

}  // namespace mesh
