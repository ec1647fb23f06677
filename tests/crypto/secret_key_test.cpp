/*
 * Tests the 32-byte secret key type: moving wipes the source, construction from bytes insists on
 * the exact length, and random keys differ. The wipe function is also tested alone on a plain
 * buffer.
 */
#include "crypto/secret_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "crypto/random.hpp"

namespace crypto_secret_key_test {

bool all_zero(crypto::KeyView key) {
  return std::ranges::all_of(key, [](auto b) { return b == 0; });
}

TEST(SecretKey, MovedFromKeyIsWiped) {
  auto source = crypto::SecretKey::random();
  ASSERT_FALSE(all_zero(source));
  // The copy keeps the expected bytes, since the source is about to be wiped.
  const crypto::SecretKey copy = source;

  crypto::SecretKey moved(std::move(source));
  EXPECT_TRUE(std::ranges::equal(moved.view(), copy.view()));
  EXPECT_TRUE(all_zero(source));  // NOLINT(bugprone-use-after-move)

  crypto::SecretKey assigned;
  // Move assignment is separate code from move construction, so it gets its own check of both the
  // target and the source.
  assigned = std::move(moved);
  EXPECT_TRUE(std::ranges::equal(assigned.view(), copy.view()));
  EXPECT_TRUE(all_zero(moved));  // NOLINT(bugprone-use-after-move)
}

TEST(SecretKey, FromBytesTakesExactly32) {
  // One buffer of 33 bytes supplies prefixes of 0, 31, 32 and 33.
  const auto bytes = crypto::random_bytes(33);
  for (std::size_t length : {0u, 31u, 33u}) {
    EXPECT_FALSE(crypto::SecretKey::from_bytes(base::ByteView(bytes).first(length))) << length;
  }
  const auto key = crypto::SecretKey::from_bytes(base::ByteView(bytes).first(32));
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::ranges::equal(key->view(), base::ByteView(bytes).first(32)));
}

TEST(SecretKey, RandomKeysDifferAndWipeZeroes) {
  // Both temporary keys live until the end of the full expression, so their views stay valid
  // during the comparison.
  EXPECT_FALSE(std::ranges::equal(crypto::SecretKey::random().view(), crypto::SecretKey::random().view()));
  auto buffer = crypto::random_bytes(100);
  crypto::wipe(buffer);
  EXPECT_TRUE(std::ranges::all_of(buffer, [](auto b) { return b == 0; }));
}

}  // namespace crypto_secret_key_test
