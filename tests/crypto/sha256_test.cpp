/*
 * Compares one-shot SHA-256 digests with fixed values for inputs from empty to a million bytes.
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hex_for_test.hpp"

namespace crypto_sha256_test {

// FIPS 180-4 examples and the million-'a' message.
TEST(Sha256, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The third input is 56 bytes. Padding adds at least 9 more, and 65 exceeds the 64-byte block,
  // so the length field falls into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto_test::to_hex(crypto::sha256(base::as_bytes(c.input))), c.digest) << c.input.size();
  }
}

}  // namespace crypto_sha256_test
