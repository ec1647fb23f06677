/*
 * Checks Argon2id key derivation from three sides: against libsodium as a live reference, against
 * itself when one input changes, and at both sides of each parameter bound. The raw function fills
 * a buffer the caller sizes and returns a result that is false on refusal, while argon2id_key
 * returns the key inside such a result. Salts are random on each run, so the tests compare outputs
 * with each other and store no digests.
 */
#include "crypto/argon2id.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string>

#include "crypto/random.hpp"

namespace crypto_argon2id_test {

// libsodium's Argon2id always runs one lane; with p = 1 both must agree bit for
// bit. (RFC 9106's own vector needs a secret and associated data, which this
// interface does not take.)
TEST(Argon2id, OneLaneMatchesLibsodium) {
  struct Case {
    std::uint32_t memory_kib;
    std::uint32_t passes;
    std::size_t output;
    std::string password;
  };
  const Case cases[] = {
      {8, 1, 16, ""},
      {64, 2, 32, "correct horse battery staple"},
      {256, 3, 32, "主口令"},
      {1024, 1, 64, std::string(300, 'p')},
  };
  for (const auto& c : cases) {
    // A fresh salt is enough here because libsodium computes the expected value in the same
    // iteration.
    const auto salt = crypto::random_bytes(crypto_pwhash_SALTBYTES);
    base::Bytes ours(c.output), theirs(c.output);
    ASSERT_TRUE(crypto::argon2id({c.memory_kib, c.passes, 1}, base::as_bytes(c.password), salt, ours));
    // libsodium counts memory in bytes and ours in KiB, so 8 KiB becomes 8192. The factor is
    // widened to size_t first, which keeps the product from wrapping at 32 bits.
    ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), c.password.data(), c.password.size(), salt.data(),
                            c.passes, std::size_t{c.memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(ours, theirs) << "m=" << c.memory_kib << " t=" << c.passes;
  }
}

TEST(Argon2id, LanesPasswordAndSaltChangeTheKey) {
  const auto salt = crypto::random_bytes(16);
  const auto password = base::as_bytes("password");
  // On failure the lambda records the error and returns empty bytes. Two failed calls would
  // compare equal, but the recorded failure still fails the test.
  auto key = [&](crypto::Argon2idParams params, base::ByteView pw, base::ByteView s) {
    auto derived = crypto::argon2id_key(params, pw, s);
    EXPECT_TRUE(derived) << (derived ? "" : derived.error().message);
    return derived ? base::Bytes(derived->view().begin(), derived->view().end()) : base::Bytes{};
  };
  const auto one_lane = key({256, 2, 1}, password, salt);
  EXPECT_EQ(key({256, 2, 1}, password, salt), one_lane);
  // Four lanes over 256 KiB leave 64 KiB for each, well above the minimum of 8, so this differs by
  // lane count and not by a refusal.
  EXPECT_NE(key({256, 2, 4}, password, salt), one_lane);
  EXPECT_EQ(key({256, 2, 4}, password, salt), key({256, 2, 4}, password, salt));
  EXPECT_NE(key({256, 2, 1}, base::as_bytes("Password"), salt), one_lane);
  EXPECT_NE(key({256, 2, 1}, password, crypto::random_bytes(16)), one_lane);
}

// Parameters as a damaged vault file could hold them: the limits of the
// algorithm and our own bounds are refused with the library's text, and the
// output is left zero.
TEST(Argon2id, RefusesParametersOutOfBounds) {
  struct Case {
    crypto::Argon2idParams params;
    std::size_t salt;
    std::size_t output;
    const char* text;
  };
  // Most rows break one bound and keep the other values valid, so the expected text names the
  // bound that was hit. With four lanes the floor is 4 * 8 = 32 KiB, which makes 31 the largest
  // refused value.
  const Case cases[] = {
      {{7, 1, 1}, 16, 32, "Memory cost is too small"},
      {{31, 1, 4}, 16, 32, "Memory cost is too small"},  // below 8 KiB per lane
      {{1024 * 1024 + 1, 1, 1}, 16, 32, "Memory cost is too large"},
      {{0xffffffff, 3, 1}, 16, 32, "Memory cost is too large"},
      {{64, 0, 1}, 16, 32, "Time cost is too small"},
      {{64, 33, 1}, 16, 32, "Time cost is too large"},
      {{64, 1, 0}, 16, 32, "Too few lanes"},
      {{1024, 1, 65}, 16, 32, "Too many lanes"},
      {{64, 1, 16777216}, 16, 32, "Too many lanes"},
      {{64, 1, 1}, 7, 32, "Salt is too short"},
      {{64, 1, 1}, 0, 32, "Salt is too short"},
      {{64, 1, 1}, 65, 32, "Salt is too long"},
      {{64, 1, 1}, 16, 3, "Output is too short"},
  };
  for (const auto& c : cases) {
    const auto salt = crypto::random_bytes(c.salt);
    // Filling with 0xaa makes the zero check below meaningful: a refusal that never touched the
    // buffer would leave 0xaa and fail.
    base::Bytes out(c.output, 0xaa);
    const auto done = crypto::argon2id(c.params, base::as_bytes("pw"), salt, out);
    const std::string label = "m=" + std::to_string(c.params.memory_kib) +
                              " t=" + std::to_string(c.params.passes) +
                              " p=" + std::to_string(c.params.lanes) + " salt=" + std::to_string(c.salt) +
                              " out=" + std::to_string(c.output);
    // The error is read only after this assertion, since a successful result holds none.
    ASSERT_FALSE(done) << label;
    EXPECT_EQ(done.error().message, c.text) << label;
    EXPECT_EQ(done.error().kind, base::ErrorKind::InvalidInput) << label;
    EXPECT_TRUE(std::ranges::all_of(out, [](auto b) { return b == 0; })) << label;
  }
}

// The edges of the bounds that are cheap to run are accepted.
TEST(Argon2id, AcceptsParametersAtTheBounds) {
  struct Case {
    crypto::Argon2idParams params;
    std::size_t salt;
  };
  // Each row sits next to a refused one above: 8 KiB against 7, 32 passes against 33, 64 lanes
  // against 65, and salts of 8 and 64 bytes against 7 and 65. The 64 lanes need 64 * 8 = 512 KiB,
  // so that row is at the memory floor as well.
  const Case cases[] = {
      {{8, 1, 1}, 8},
      {{8, 32, 1}, 16},
      {{512, 1, 64}, 16},
      {{64, 1, 1}, 64},
  };
  for (const auto& c : cases) {
    const auto salt = crypto::random_bytes(c.salt);
    EXPECT_TRUE(crypto::argon2id_key(c.params, base::as_bytes("pw"), salt))
        << c.params.memory_kib << "/" << c.params.passes << "/" << c.params.lanes << " salt " << c.salt;
  }
}

}  // namespace crypto_argon2id_test
