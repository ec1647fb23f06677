// File names from peers: the separators are replaced whatever bytes stand before them, and bytes
// that are no text become U+FFFD, as a name another party writes reads them.
#include <gtest/gtest.h>

#include <tuple>

#include "app/local_store/media_paths.hpp"

namespace app::local_store {
namespace {

TEST(SanitizeFileNameBytes, SeparatorsAfterBrokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xe3/../x", "\uFFFD_.._x"},
      {"a\xc2/b", "a\uFFFD_b"},
      {"\xf0:\\", "\uFFFD__"},
  };
  for (const auto& [in, out] : cases) {
    const std::string got = sanitize_file_name(in);
    EXPECT_EQ(got, out);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

TEST(SanitizeFileNameBytes, BytesThatAreNoTextReadAsReplacementCharacters) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      // U+D800 encoded as if it were a character: three bytes no reader takes for one.
      {"an encoded surrogate", "x\xed\xa0\x80.txt", "x\uFFFD\uFFFD\uFFFD.txt"},
      {"an encoded low surrogate", "\xed\xbf\xbfy", "\uFFFD\uFFFD\uFFFDy"},
      {"a stray byte", "\xff.txt", "\uFFFD.txt"},
      {"an overlong slash",
       "a\xc0\xaf"
       "b",
       "a\uFFFD\uFFFDb"},
      // Read as text first, the bytes on either side of a dropped override stay apart.
      {"broken bytes around an override", "\xe2\u200b\x80\xae.sh", "\uFFFD\uFFFD\uFFFD.sh"},
      {"a well-formed name is kept", "报告\u00e9.pdf", "报告\u00e9.pdf"},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << name;
}

// A joiner a script keeps between two of its marks stacks the marks all the same: the marks of one
// letter are counted across it, and the joiners left with nothing to join go.
TEST(SanitizeFileNameBytes, MarkStormsThroughKeptJoinersKeepFourMarks) {
  std::string storm_nj = "\u0915";  // Devanagari KA, a vowel sign and a non-joiner eight times
  std::string storm_j = "\u0915";   // a virama and a joiner eight times
  std::string arabic = "\u0628";    // BEH, a fatha and a non-joiner eight times
  for (int i = 0; i < 8; ++i) {
    storm_nj += "\u0941\u200c";
    storm_j += "\u094d\u200d";
    arabic += "\u064e\u200c";
  }
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"vowel signs through non-joiners", storm_nj + ".txt",
       "\u0915\u0941\u200c\u0941\u200c\u0941\u200c\u0941.txt"},
      {"viramas through joiners", storm_j + ".txt", "\u0915\u094d\u200d\u094d\u200d\u094d\u200d\u094d.txt"},
      {"Arabic marks through non-joiners", arabic + ".txt",
       "\u0628\u064e\u200c\u064e\u200c\u064e\u200c\u064e.txt"},
      // What the scripts write with them stays: a Persian word's non-joiner, a Hindi half form.
      {"a Persian word", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.txt",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.txt"},
      {"a half form", "\u0915\u094d\u200d\u0937.txt", "\u0915\u094d\u200d\u0937.txt"},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << name;
}

}  // namespace
}  // namespace app::local_store
