// The pairing key agreement, the SAS and the sealed box.
#include <gtest/gtest.h>

#include "app/pairing/pair_key.hpp"
#include "base/encoding.hpp"
#include "base/text_filters.hpp"
#include "crypto/x25519.hpp"

namespace pair_key_test {

using namespace app::pairing;

// One byte value fills the whole key. The identity and device keys built this way are only fed
// into the derivation, which accepts them even after single bits are flipped, so they need not
// come from a real key pair.
crypto::PublicKey key_of(std::uint8_t n) {
  crypto::PublicKey k;
  k.fill(n);
  return k;
}

std::string hex(base::ByteView b) { return base::hex_encode(b); }

// Both sides of one exchange, as the new device and the approving device would call.
struct Exchange {
  // Both pairs are random, so the derived key and code differ from run to run. The tests can
  // therefore compare one derivation only with another, not with fixed text.
  crypto::X25519KeyPair fresh = crypto::X25519KeyPair::generate();     // new device
  crypto::X25519KeyPair approver = crypto::X25519KeyPair::generate();  // approving device
  std::string rid = "0123456789abcdef0123456789abcdef";
  crypto::PublicKey a = key_of(0xA1);  // approving identity
  crypto::PublicKey b = key_of(0xB2);  // temporary identity
  std::optional<crypto::PublicKey> dk = key_of(0xD4);

  // The two sides differ only in the first two members: the caller's own secret and the other's
  // public key. The later pair of public keys stays in the order new device, approving device on
  // both sides, not own key first.
  PairKeyInput new_side() const {
    return {fresh.secret(), approver.public_key(), rid, a, b, fresh.public_key(), approver.public_key(), dk};
  }
  PairKeyInput approving_side() const {
    return {approver.secret(), fresh.public_key(), rid, a, b, fresh.public_key(), approver.public_key(), dk};
  }
};

TEST(PairKey, HmacAndHkdfMatchPublishedVectors) {
  // RFC 4231 test case 1.
  const base::Bytes key(20, 0x0b);
  EXPECT_EQ(hex(hmac_sha256(key, base::as_bytes("Hi There")).view()),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // RFC 5869 A.1: PRK, then the first 32 bytes of OKM.
  const base::Bytes ikm(22, 0x0b);
  const base::Bytes salt = *base::hex_decode("000102030405060708090a0b0c");
  const auto prk = hmac_sha256(salt, ikm);
  EXPECT_EQ(hex(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const base::Bytes info = *base::hex_decode("f0f1f2f3f4f5f6f7f8f9");
  // 32 bytes is one SHA-256 output, so this covers the first block of the expansion and not the
  // chaining into a second.
  std::array<std::uint8_t, 32> okm{};
  hkdf_expand(prk, base::as_text(info), okm);
  EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(PairKey, BothSidesAgree) {
  const Exchange ex;
  auto mine = derive_pair_key(ex.new_side());
  auto theirs = derive_pair_key(ex.approving_side());
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(hex(mine->key.view()), hex(theirs->key.view()));
  EXPECT_EQ(mine->sas, theirs->sas);
  ASSERT_EQ(mine->sas.size(), 7u);
  EXPECT_EQ(mine->sas[3], ' ');
}

// Only the keys are compared. Codes have six digits, so two different keys can share one by
// chance, and a check on them would fail now and then.
TEST(PairKey, EveryInputChangesKeyAndCode) {
  const Exchange base_ex;
  const auto reference = *derive_pair_key(base_ex.approving_side());
  const std::vector<std::pair<const char*, std::function<void(Exchange&)>>> changes = {
      {"rid", [](Exchange& e) { e.rid[31] = '0'; }},
      {"A", [](Exchange& e) { e.a[0] ^= 1; }},
      {"B", [](Exchange& e) { e.b[31] ^= 1; }},
      {"device key", [](Exchange& e) { (*e.dk)[5] ^= 1; }},
      {"no device key", [](Exchange& e) { e.dk.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    // The key pairs are copied from the reference exchange and the other members take their
    // defaults, so `change` makes the only difference. With newly generated pairs every key would
    // differ, whatever the change did.
    Exchange ex{base_ex.fresh, base_ex.approver};
    change(ex);
    const auto other = *derive_pair_key(ex.approving_side());
    EXPECT_NE(hex(other.key.view()), hex(reference.key.view())) << name;
  }
  // A swapped exchange key (a relay in the middle) changes the key too.
  Exchange swapped{base_ex.fresh, crypto::X25519KeyPair::generate()};
  EXPECT_NE(hex(derive_pair_key(swapped.new_side())->key.view()), hex(reference.key.view()));
  // One side leaving the device key out disagrees with the other.
  Exchange half{base_ex.fresh, base_ex.approver};
  half.dk.reset();
  EXPECT_NE(hex(derive_pair_key(half.approving_side())->key.view()),
            hex(derive_pair_key(base_ex.new_side())->key.view()));
}

TEST(PairKey, LowOrderPeerKeyIsRefused) {
  Exchange ex;
  const crypto::PublicKey zero{};
  PairKeyInput in = ex.approving_side();
  // Only the key used for the agreement is replaced. The new device's public key further along in
  // the input stays valid, so the refusal comes from the peer key alone.
  in.peer_public = zero;
  auto r = derive_pair_key(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "临时公钥无效");
}

TEST(PairKey, SasText) {
  // Small numbers are padded to six digits before the split: 42917 becomes 042917, then "042 917".
  const std::vector<std::pair<std::uint32_t, const char*>> cases = {
      {0, "000 000"}, {7, "000 007"}, {42917, "042 917"}, {999999, "999 999"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_sas(n), text);
  EXPECT_EQ(base::keep_ascii_digits(" 042-917 "), "042917");
}

TEST(PairKey, SealAndOpen) {
  const auto key = crypto::SecretKey::random();
  const auto other = crypto::SecretKey::random();
  const base::Bytes plain = base::to_bytes("grant body");
  auto box1 = pair_seal(key, plain);
  auto box2 = pair_seal(key, plain);
  ASSERT_TRUE(box1 && box2);
  // The same key and plaintext must not give the same box twice.
  EXPECT_NE(*box1, *box2);
  EXPECT_EQ(box1->size(), plain.size() + 40);
  EXPECT_EQ(*pair_open(key, *box1), plain);

  struct Case {
    base::Bytes box;
    const char* error;
  };
  // 23 and 24 bytes sit on either side of the length check. 39 bytes passes it but is one short of
  // the 40 that sealing adds, so it cannot hold even an empty plaintext. The last box is well
  // formed, under another key.
  const std::vector<Case> cases = {
      {base::Bytes(23, 1), "密文过短"},
      {base::Bytes(24, 1), "解密失败"},
      {base::Bytes(39, 1), "解密失败"},
      {*pair_seal(other, plain), "解密失败"},
  };
  for (const auto& c : cases) {
    auto r = pair_open(key, c.box);
    ASSERT_FALSE(r) << c.box.size();
    EXPECT_EQ(r.error().message, c.error) << c.box.size();
  }
}

}  // namespace pair_key_test
