/*
 * Tests authenticated encryption with a secret key: what seal produces, open must return
 * unchanged, and anything altered must be refused. The byte layout is checked in both directions
 * by letting libsodium read our box and by opening one that libsodium wrote. Failures are told
 * apart by their message, while the error kind is the same throughout.
 */
#include "crypto/seal.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto/random.hpp"

namespace crypto_seal_test {

TEST(Seal, RoundTripsWithFreshNonceAndFixedOverhead) {
  const auto key = crypto::SecretKey::random();
  // Length 0 is included because an empty plaintext still yields a box, made of the overhead
  // alone.
  for (std::size_t length : {0u, 1u, 16u, 32u, 1000u, 70000u}) {
    const auto plaintext = crypto::random_bytes(length);
    const auto first = crypto::seal(key, plaintext);
    const auto second = crypto::seal(key, plaintext);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), length + crypto::kSealOverhead);
    // A new nonce every time, so equal plaintexts never give equal boxes.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(crypto::open(key, *first), plaintext) << length;
    EXPECT_EQ(crypto::open(key, *second), plaintext) << length;
  }
}

// The stored layout is nonce ‖ ciphertext ‖ tag with no associated data, as any
// other XChaCha20-Poly1305 implementation would read and write it.
TEST(Seal, LayoutIsNonceCiphertextTag) {
  const auto key = crypto::SecretKey::random();
  const auto plaintext = base::to_bytes("identity seed, 32 bytes long....");

  const auto box = crypto::seal(key, plaintext).value();
  base::Bytes opened(plaintext.size());
  unsigned long long opened_length = 0;
  // The nonce is read from the first 24 bytes and the ciphertext with its tag from byte 24 on. A
  // result of 0 means the tag was accepted.
  ASSERT_EQ(
      crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_length, nullptr, box.data() + 24,
                                                 box.size() - 24, nullptr, 0, box.data(), key.view().data()),
      0);
  EXPECT_EQ(opened, plaintext);

  // The plaintext is 32 bytes, so this box has 24 + 32 + 16 = 72.
  base::Bytes foreign(24 + plaintext.size() + 16);
  // The nonce must be in place before the call below, which reads it from the same buffer it
  // writes behind.
  crypto::random_fill(std::span(foreign).first(24));
  unsigned long long foreign_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(foreign.data() + 24, &foreign_length, plaintext.data(),
                                             plaintext.size(), nullptr, 0, nullptr, foreign.data(),
                                             key.view().data());
  EXPECT_EQ(crypto::open(key, foreign), plaintext);
}

TEST(Seal, OpenRefusesWrongKeyTamperingAndTruncation) {
  const auto key = crypto::SecretKey::random();
  const auto plaintext = crypto::random_bytes(32);
  const auto box = crypto::seal(key, plaintext).value();

  // The assertion inside returns only from this lambda, so one failed case does not stop those
  // after it. The label says which case it was.
  auto expect_failure = [&](const base::Bytes& candidate, crypto::KeyView with, const char* text,
                            const std::string& what) {
    const auto opened = crypto::open(with, candidate);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error().message, text) << what;
    EXPECT_EQ(opened.error().kind, base::ErrorKind::Parse) << what;
  };

  expect_failure(box, crypto::SecretKey::random(), crypto::kOpenFailedText, "wrong key");

  // One flipped bit anywhere: in the nonce, the ciphertext or the tag.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{55}, box.size() - 16, box.size() - 1}) {
    // The box is 72 bytes long: 0 and 23 are the ends of the nonce, 24 and 55 the ends of the
    // ciphertext, 56 and 71 the ends of the tag. Each round starts from an unchanged copy.
    auto tampered = box;
    tampered[at] ^= 0x01;
    expect_failure(tampered, key, crypto::kOpenFailedText, "bit flipped at " + std::to_string(at));
  }

  // Shorter than the nonce, shorter than nonce and tag, and one byte short.
  struct Cut {
    std::size_t length;
    const char* text;
  };
  // The too-short text is expected only when the nonce is incomplete. Boxes of 24 and 39 bytes
  // hold a nonce but no full tag, and 40 has room for both with no ciphertext; all three report a
  // failed opening instead.
  for (const auto& cut : {Cut{0, crypto::kBoxTooShortText}, Cut{23, crypto::kBoxTooShortText},
                          Cut{24, crypto::kOpenFailedText}, Cut{39, crypto::kOpenFailedText},
                          Cut{40, crypto::kOpenFailedText}, Cut{box.size() - 1, crypto::kOpenFailedText}}) {
    expect_failure(base::Bytes(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(cut.length)), key,
                   cut.text, "cut to " + std::to_string(cut.length));
  }
  auto extended = box;
  extended.push_back(0);
  // The extra byte shifts where the tag is read, so authentication fails even though the original
  // bytes are all present.
  expect_failure(extended, key, crypto::kOpenFailedText, "one byte appended");
}

}  // namespace crypto_seal_test
