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
      {"a Persian name keeps its non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf"},
  };
  for (const auto& [name, in, out] : cases) {
    const Answer a = call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", in}});
    ASSERT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_EQ(std::filesystem::path(a.value.get<std::string>()), downloads() / out) << name;
  }
}

// A name longer than a file name holds is cut to whole characters that fit, with room left for
// the number a taken name gets, instead of the save failing with the system's "File name too long".
TEST_F(MediaTest, LongNamesAreCutToWhatAFileNameHolds) {
  ASSERT_TRUE(connect().ok);
  const std::string ref = put("received bytes");
  const auto times = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  const auto lead_length = [](unsigned char c) -> std::size_t {
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  };
  const std::tuple<const char*, std::string, std::size_t> cases[] = {
      {"a Chinese report's title", times("季度报告", 25) + ".pdf", 83},
      {"emoji", times("\U0001F600", 70) + ".png", 62},
      {"Persian", times("\u0641\u0627\u06cc\u0644", 30), 120},
      {"Latin, cut at 120 characters", std::string(130, 'a') + ".txt", 120},
  };
  for (const auto& [what, in, chars] : cases) {
    for (const char* taken : {"", " 2"}) {
      const Answer a = call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", in}});
      ASSERT_TRUE(a.ok) << what << ": " << a.error;
      const std::string name = std::filesystem::path(a.value.get<std::string>()).filename().string();
      std::size_t end = 0;  // the first `chars` characters
      for (std::size_t n = 0; n < chars; ++n) end += lead_length(static_cast<unsigned char>(in[end]));
      EXPECT_EQ(name, in.substr(0, end) + taken) << what;
      EXPECT_EQ(read_file(downloads() / name), "received bytes") << what;
    }
  }
}

// What names drop goes from a saved name too: a line break of another kind, a storm of combining
// marks over the lines around it; the accents of a real name stay.
TEST_F(MediaTest, SavedNamesLoseLineSeparatorsAndMarkStorms) {
  ASSERT_TRUE(connect().ok);
  const std::string ref = put("received bytes");
  const std::string four = "\u0301\u0301\u0301\u0301";
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"a line separator", "a\u2028b.txt", "a_b.txt"},
      {"a paragraph separator", "c\u2029d.txt", "c_d.txt"},
      {"eight stacked marks keep four", "e" + four + four + ".txt", "e" + four + ".txt"},
      {"marks after each letter counted apart", "a" + four + "b" + four, "a" + four + "b" + four},
      {"a Vietnamese name keeps its accents", "Nguye\u0302\u0303n.txt", "Nguye\u0302\u0303n.txt"},
  };
  for (const auto& [name, in, out] : cases) {
    const Answer a = call("save_media", {{"references", {ref}}, {"homeNode", ""}, {"filename", in}});
    ASSERT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_EQ(std::filesystem::path(a.value.get<std::string>()), downloads() / out) << name;
  }
}

}  // namespace
}  // namespace media_test
