// The BLAKE3 build without SIMD must give the digest the dispatching build
// gives; links only the portable library, whose symbols clash with the other.
#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace blake3_portable_check {

TEST(Blake3Portable, OneMebibyteMatchesKnownDigest) {
  std::vector<std::uint8_t> input(1024 * 1024);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  EXPECT_EQ(hex, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343");
}

}  // namespace blake3_portable_check
