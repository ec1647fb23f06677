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

}  // namespace
}  // namespace app::local_store
