/*
 * Tests BLAKE3 hashing against fixed digests, against itself when input arrives in pieces, and
 * against the b3sum program when one is found on the PATH. The fixed digests belong to a repeating
 * byte pattern that is generated from a length, and the last test uses random content instead.
 * That test writes a temporary file, runs the program on it through a pipe and compares the
 * printed text.
 */
#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/random.hpp"
#include "hex_for_test.hpp"

namespace crypto_blake3_test {

using crypto_test::blake3_vector_input;
using crypto_test::to_hex;

// Only the length is stored, because the input bytes follow from it.
struct Vector {
  std::size_t length;
  const char* digest;
};

// Input lengths of the official vectors, around chunk (1024) and block (64)
// boundaries and across several tree levels. Digests agree with b3sum.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, MatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(to_hex(crypto::blake3_hash(blake3_vector_input(v.length))), v.digest) << v.length;
  }
  // One digest whose input is not the generated pattern, so a mistake in the generator cannot hide
  // here.
  EXPECT_EQ(to_hex(crypto::blake3_hash(base::as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Feeding the input in pieces of any size gives the one-shot digest, and a
// digest taken midway neither disturbs the hasher nor is shared with a copy.
TEST(Blake3, IncrementalEqualsOneShot) {
  const auto input = blake3_vector_input(102400);
  const auto whole = crypto::blake3_hash(input);
  // Sizes fall below, on and above the block and chunk boundaries. Most do not divide 102400:
  // pieces of 1000 end with one of 400 bytes, which is why the length is cut with min.
  for (std::size_t piece : {1u, 63u, 64u, 1000u, 1024u, 1025u, 8192u, 102400u}) {
    crypto::Blake3Hasher hasher;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      hasher.update(base::ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(hasher.finalize(), whole) << "piece " << piece;
  }

  const base::ByteView view(input);
  crypto::Blake3Hasher hasher;
  // 5000 bytes are four full chunks and 904 bytes of a fifth, so the copy is taken with both
  // finished chunks and a partly filled one in the state.
  hasher.update(view.first(5000));
  crypto::Blake3Hasher copy = hasher;
  EXPECT_EQ(hasher.finalize(), crypto::blake3_hash(view.first(5000)));
  hasher.update(view.subspan(5000));
  EXPECT_EQ(hasher.finalize(), whole);
  // Checked after the original has moved on to the full input; state shared between the two would
  // show up here.
  EXPECT_EQ(copy.finalize(), crypto::blake3_hash(view.first(5000)));
  EXPECT_EQ(crypto::Blake3Hasher().finalize(), crypto::blake3_hash({}));
}

// Walks the PATH entries and returns the first executable b3sum, or an empty string if there is
// none. Empty entries are skipped: in "/bin::/usr/bin" the second has start and end both 5, and
// the third starts at 6. An unset or empty PATH gives one empty entry and then ends the loop.
std::string find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "b3sum";
    if (start != end && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Random content, so that a mistake that happens to agree on the fixed pattern
// still shows.
TEST(Blake3, AgreesWithB3sumProgram) {
  const std::string b3sum = find_b3sum();
  if (b3sum.empty()) GTEST_SKIP() << "b3sum is not installed";

  // 300001 bytes are 292 full chunks and 993 bytes more, so the last chunk is incomplete.
  const auto content = crypto::random_bytes(300001);
  // The process id and random suffix keep test runs that overlap from writing the same file.
  const auto file = std::filesystem::path(testing::TempDir()) /
                    ("blake3_test_" + std::to_string(::getpid()) + "_" + to_hex(crypto::random_bytes(4)));
  {
    // The stream lives in its own block so that it is closed, and its buffer written out, before
    // b3sum opens the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good());
  }
  // With --no-names the program prints just the digest and a newline, which is what the final
  // comparison expects. The quotes keep paths with spaces whole.
  const std::string command = "'" + b3sum + "' --no-names '" + file.string() + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose waits for the program and returns its exit status. If popen fails this is skipped,
    // output stays empty and the comparison at the end fails.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(output, to_hex(crypto::blake3_hash(content)) + "\n");
}

}  // namespace crypto_blake3_test
