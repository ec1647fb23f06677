// Signed payload layouts, signing and the order of the verification checks.
#include "mesh/signed_payload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mesh/hex.hpp"

namespace signed_payload_test {

using mesh::GrantError;
using Kind = mesh::GrantError::Kind;

// The seed is the byte n repeated 32 times, so the same n gives the same key pair in every call,
// and tests can ask for a key again instead of passing it around.
crypto::Ed25519KeyPair key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Key fields of the messages hold the raw key bytes in a std::string, not a hex text.
std::string text_of(const crypto::PublicKey& key) { return std::string(key.begin(), key.end()); }

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

base::Bytes raw(std::string_view s) { return base::to_bytes(s); }

// The tag has no length before it, each text or key field has a four-byte big-endian length, and
// the time is a plain eight-byte number. The total is 18 for the tag, 36 for each of the two keys,
// 6 for the label, 10 for the role and 8 for the time, which makes 114.
TEST(SignedPayload, DeviceCertLayoutIsTagThenLengthPrefixedFields) {
  const auto a = key_of(1).public_key();
  const auto d = key_of(2).public_key();
  mesh::DeviceCert cert;
  cert.set_account(text_of(a));
  cert.set_device(text_of(d));
  cert.set_label("pc");
  cert.set_role("member");
  cert.set_issued_at(1);
  cert.set_sig(std::string(64, 'x'));  // never covered
  const base::Bytes expected =
      concat({raw("quorvel-devcert-v1"), mesh_test::hex("00000020"), raw(text_of(a)),
              mesh_test::hex("00000020"), raw(text_of(d)), mesh_test::hex("00000002"), raw("pc"),
              mesh_test::hex("00000006"), raw("member"), mesh_test::hex("0000000000000001")});
  EXPECT_EQ(mesh::encode_devcert_payload(cert), expected);
  EXPECT_EQ(expected.size(), 114u);
}

// The time has eight different bytes, so a wrong byte order would show. The two zero lengths at
// the end are for fields left unset: an empty field still takes its four bytes, which keeps the
// layout unambiguous.
TEST(SignedPayload, RevokePutsTimeBeforeReasonAndEmptyFieldsAsZeroLengths) {
  mesh::DeviceRevoke revoke;
  revoke.set_account("A");
  revoke.set_device("D");
  revoke.set_revoked_at(0x0102030405060708ull);
  const base::Bytes expected = concat({raw("quorvel-devrevoke-v1"), mesh_test::hex("00000001 41 00000001 44"),
                                       mesh_test::hex("0102030405060708 00000000 00000000")});
  EXPECT_EQ(mesh::encode_devrevoke_payload(revoke), expected);
}

// The relay URLs are a list, so a four-byte count comes before them, and each URL then has its own
// length. With none, the count 0 is still written. With "u1" and "v" the bytes are count 2, length
// 2, 75 31, length 1, 76. Head and tail stay the same in both cases.
TEST(SignedPayload, InviteCountsItsRelayUrls) {
  mesh::Invite invite;
  invite.set_federation("f");
  invite.set_seed_node("S");
  invite.set_pkarr_url("p");
  invite.set_expires_ms(2);
  invite.set_issuer("I");
  const base::Bytes head = concat({raw("quorvel-invite-v1"), mesh_test::hex("00000001 66 00000001 53")});
  const base::Bytes tail = concat({mesh_test::hex("00000001 70 00000000 00000000 0000000000000002 00000000"),
                                   mesh_test::hex("00000001 49")});
  EXPECT_EQ(mesh::encode_invite_payload(invite), concat({head, mesh_test::hex("00000000"), tail}));

  invite.add_relay_urls("u1");
  invite.add_relay_urls("v");
  EXPECT_EQ(mesh::encode_invite_payload(invite),
            concat({head, mesh_test::hex("00000002 00000002 7531 00000001 76"), tail}));
}

// Unlike the other payloads, this one has neither tag nor lengths: a zero byte stands between the
// fields, and the expiry is eight big-endian bytes between two such zeros. The one-letter issuer
// and audience show that encoding doesn't check key lengths.
TEST(SignedPayload, GrantBytesAreZeroSeparatedWithoutTag) {
  mesh::Grant grant;
  grant.set_issuer("I");
  grant.set_audience("A");
  grant.set_action("model.infer");
  grant.set_resource("model.llm");
  grant.set_expires(3);
  const base::Bytes expected =
      concat({raw("I"), mesh_test::hex("00"), raw("A"), mesh_test::hex("00"), raw("model.infer"),
              mesh_test::hex("00"), raw("model.llm"), mesh_test::hex("00 0000000000000003 00")});
  EXPECT_EQ(mesh::grant_signing_bytes(grant), expected);
}

TEST(SignedPayload, SigningIsDeterministicAndVerifiable) {
  const auto identity = key_of(1);
  const auto device = key_of(2).public_key();
  const auto cert = mesh::sign_device_cert(identity, device, "pc", "admin", 42);
  EXPECT_EQ(cert.account(), text_of(identity.public_key()));
  // An Ed25519 signature depends only on the key and the message, so signing the same fields twice
  // must give equal bytes.
  EXPECT_EQ(cert.sig(), mesh::sign_device_cert(identity, device, "pc", "admin", 42).sig());
  EXPECT_TRUE(mesh::verify_device_cert(cert).has_value());

  const auto grant = mesh::issue_grant(identity, device, "model.infer", "model.llm", 99, {});
  EXPECT_EQ(grant.issuer(), text_of(identity.public_key()));
  EXPECT_TRUE(crypto::ed25519_verify(identity.public_key(), mesh::grant_signing_bytes(grant),
                                     *mesh::signature_from_bytes(base::as_bytes(grant.signature()))));
  const base::Bytes bytes = mesh::grant_signing_bytes(grant);
  EXPECT_EQ(bytes.back(), 0);  // empty proof: u64be(expires) and one zero byte end it

  // The signer's own key is also passed as the account here, and by_node is then left empty.
  const auto revoke = mesh::sign_device_revoke(identity, identity.public_key(), device, 5, "lost");
  EXPECT_TRUE(revoke.by_node().empty());
  EXPECT_TRUE(crypto::ed25519_verify(identity.public_key(), mesh::encode_devrevoke_payload(revoke),
                                     *mesh::signature_from_bytes(base::as_bytes(revoke.sig()))));
}

// Each case changes one field of a valid certificate and doesn't sign it again, so the old
// signature no longer fits either. Getting BadKey or Mismatch instead of BadSignature therefore
// shows that key, role and signature length are checked before the signature itself. A changed
// label passes those checks and fails only at the signature.
TEST(SignedPayload, DeviceCertChecksComeInOrder) {
  const auto identity = key_of(1);
  const auto device = key_of(2).public_key();
  const auto good = mesh::sign_device_cert(identity, device, "pc", "member", 1);
  struct Case {
    const char* name;
    std::function<void(mesh::DeviceCert&)> change;
    Kind kind;
  };
  const Case cases[] = {
      {"short account", [](auto& c) { c.set_account(c.account().substr(1)); }, Kind::BadKey},
      {"device is account", [](auto& c) { c.set_device(c.account()); }, Kind::BadKey},
      {"role Admin", [](auto& c) { c.set_role("Admin"); }, Kind::Mismatch},
      {"role owner", [](auto& c) { c.set_role("owner"); }, Kind::Mismatch},
      {"63-byte sig", [](auto& c) { c.set_sig(c.sig().substr(1)); }, Kind::BadKey},
      {"label changed", [](auto& c) { c.set_label("pd"); }, Kind::BadSignature},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    mesh::DeviceCert cert = good;
    c.change(cert);
    auto r = mesh::verify_device_cert(cert);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

// Signing has to come after every other field is set, since a later change would make the
// signature stale. The signature goes in last and isn't part of the signed bytes, so the payload
// encodes the same with or without it.
mesh::Invite signed_invite(std::uint64_t expires_ms) {
  const auto issuer = key_of(7);
  mesh::Invite invite;
  invite.set_federation("fed");
  invite.set_seed_node(text_of(key_of(8).public_key()));
  invite.add_relay_urls("https://relay.example/");
  invite.set_expires_ms(expires_ms);
  invite.set_issuer(text_of(issuer.public_key()));
  const auto sig = issuer.sign(mesh::encode_invite_payload(invite));
  invite.set_sig(std::string(sig.begin(), sig.end()));
  return invite;
}

TEST(SignedPayload, InviteExpiryKeysAndSignature) {
  // An expiry of 0 means the invite doesn't expire, whatever the time passed in.
  EXPECT_TRUE(mesh::verify_invite(signed_invite(0), 1u << 30).has_value());
  // The expiry moment itself still counts as valid: 1000 passes at 1000 and fails at 1001.
  EXPECT_TRUE(mesh::verify_invite(signed_invite(1000), 1000).has_value());
  EXPECT_EQ(mesh::verify_invite(signed_invite(1000), 1001).error().display(), "grant expired");

  auto short_seed = signed_invite(0);
  // Eight bytes can't be a 32-byte key. The signature is stale too, but the key error is the one
  // reported.
  short_seed.set_seed_node("12345678");
  EXPECT_EQ(mesh::verify_invite(short_seed, 0).error().display(), "bad key/signature bytes");

  auto other_url = signed_invite(0);
  // The new URL is well formed, so only the signature can reveal the change, which shows that
  // relay URLs are covered by it.
  other_url.set_relay_urls(0, "https://relay.example/x");
  EXPECT_EQ(mesh::verify_invite(other_url, 0).error().display(), "bad signature");
}

TEST(SignedPayload, ErrorTextsAndSignatureBytes) {
  EXPECT_EQ((GrantError{Kind::Mismatch}).display(), "grant action/resource mismatch");
  EXPECT_EQ((GrantError{Kind::BadKey}).display(), "bad key/signature bytes");
  // The conversion looks at the length alone, as it is given no key or message: 63 bytes fail, and
  // 64 equal bytes pass.
  const base::Bytes short_sig(63, 1);
  EXPECT_EQ(mesh::signature_from_bytes(short_sig).error().kind, Kind::BadKey);
  const base::Bytes sig(64, 1);
  EXPECT_TRUE(mesh::signature_from_bytes(sig).has_value());
}

TEST(SignedPayload, UnpackChecksTheTopicTypeUrl) {
  mesh::Any any;
  any.set_type_url("quorvel.v1/text");
  // The caller names the topic, and the expected type URL is built from it with the prefix
  // "quorvel.v1/". The error gives both the wanted and the received URL.
  auto r = mesh::unpack_payload<mesh::PersonProfile>(any, "person");
  EXPECT_EQ(r.error(), "type_url mismatch: want quorvel.v1/person, got quorvel.v1/text");

  any.set_type_url("quorvel.v1/model.llm");
  // The value is still empty here, and empty bytes decode as a message with all fields at their
  // defaults.
  EXPECT_TRUE(mesh::unpack_payload<mesh::InferenceProfile>(any, "model.llm").has_value());
  // The byte ff says that another varint byte follows, but the input ends there, so parsing fails
  // after the type URL has matched.
  any.set_value("\xff");
  auto bad = mesh::unpack_payload<mesh::InferenceProfile>(any, "model.llm");
  ASSERT_FALSE(bad.has_value());
  // Only the start of the text is compared, which leaves the rest of the message free to vary.
  EXPECT_TRUE(bad.error().starts_with("failed to decode Protobuf message: ")) << bad.error();
}

}  // namespace signed_payload_test
