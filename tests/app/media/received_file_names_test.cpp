// A received file saved through save_media lands under the name the page shows: what reorders the
// name or shows nothing goes before the name becomes a file name.
#include <gtest/gtest.h>

#include <tuple>

#include "media_rig.hpp"

namespace media_test {
namespace {

TEST_F(MediaTest, SavedNamesLoseWhatReordersOrShowsNothing) {
  ASSERT_TRUE(connect().ok);
  const std::string ref = put("received bytes");
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"an override that shows the script as a PDF", "invoice\u202efdp.sh", "invoicefdp.sh"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069.txt", "abc.txt"},
      {"zero-width space and byte-order mark", "\ufeffre\u200bport.pdf", "report.pdf"},
      {"a hidden dot behind a zero-width space", "\u200b.bashrc", "bashrc"},
      {"nothing but them", "\u202e\u200b\ufeff\u2066\u2069", "文件"},
      {"an emoji keeps its joiner", "\U0001F468\u200d\U0001F469.jpg", "\U0001F468\u200d\U0001F469.jpg"},
      {"a separator behind an override still goes", "\u202e../a:b", "_a_b"},
  };
  for (const auto& [name, in, out] : cases) {
    const Answer a = call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", in}});
    ASSERT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_EQ(std::filesystem::path(a.value.get<std::string>()), downloads() / out) << name;
  }
}

}  // namespace
}  // namespace media_test
