/*
 * Checks the BIP-39 code from three sides: its word list against the one Debian ships, both
 * directions of the conversion between entropy and phrase, and which typed phrases the reader
 * accepts or refuses. The word list is the base of the rest, since a word's position in it is the
 * number the word encodes.
 */
#include "app/vault/bip39.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace bip39_test {

TEST(Bip39, WordListMatchesTheDebianFile) {
  const char* path = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "python3-mnemonic is not installed (scripts/install-deps.sh installs it)";
  std::vector<std::string> debian;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) debian.push_back(line);
  }
  const auto ours = app::vault::bip39_english_words();
  // The sizes must agree first, because the loop below indexes the Debian list by positions of the
  // built-in one.
  ASSERT_EQ(debian.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(debian[i], ours[i]) << "word " << i;
  EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));  // the reader searches it by bisection
}

// Reference vectors of the BIP-39 standard (English).
TEST(Bip39, StandardVectorsRoundTrip) {
  struct Case {
    const char* entropy_hex;
    const char* mnemonic;
  };
  // Each word carries 11 bits, and the checksum adds one bit per 32 bits of entropy. So 16 bytes
  // give 128 + 4 = 132 bits or 12 words, and 32 bytes give 256 + 8 = 264 bits or 24 words.
  const Case cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
       "legal winner thank year wave sausage worth title"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel "
       "tennis maple dilemma loan word shrug inflict delay length"},
  };
  for (const auto& c : cases) {
    const auto entropy = base::hex_decode(c.entropy_hex).value();
    EXPECT_EQ(app::vault::bip39_mnemonic(entropy), c.mnemonic);
    auto back = app::vault::bip39_entropy(c.mnemonic);
    ASSERT_TRUE(back) << c.mnemonic;
    EXPECT_EQ(*back, entropy);
  }
}

TEST(Bip39, ReadingIgnoresCaseAndSpacing) {
  const std::string typed =
      "  ZOO zoo\tzoo  zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
      "\xEF\xBD\x96\xEF\xBD\x8F\xEF\xBD\x94\xEF\xBD\x85\n";  // full-width "vote"
  auto entropy = app::vault::bip39_entropy(typed);
  ASSERT_TRUE(entropy);
  EXPECT_EQ(*entropy, base::Bytes(32, 0xff));
}

TEST(Bip39, RefusesBadPhrases) {
  // Each phrase breaks one rule: no words, a right length with a failing checksum, a word outside
  // the list, a wrong word count, and an accented letter. The last shows that the folding which
  // accepts full-width letters does not go on to strip accents.
  const char* bad[] = {
      "",
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
      "zoo",  // checksum
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
      "zebraa",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",  // 11
                                                                                                // words
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abóut",
  };
  for (const char* phrase : bad) EXPECT_FALSE(app::vault::bip39_entropy(phrase)) << phrase;
}

}  // namespace bip39_test
