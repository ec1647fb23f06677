// File names from peers: the separators are replaced whatever bytes stand before them.
#include <gtest/gtest.h>

#include "app/local_store/media_paths.hpp"

namespace app::local_store {
namespace {

TEST(SanitizeFileNameBytes, SeparatorsAfterBrokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xe3/../x", "\xe3_.._x"},
      {"a\xc2/b", "a\xc2_b"},
      {"\xf0:\\", "\xf0__"},
  };
  for (const auto& [in, out] : cases) {
    const std::string got = sanitize_file_name(in);
    EXPECT_EQ(got, out);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

}  // namespace
}  // namespace app::local_store
