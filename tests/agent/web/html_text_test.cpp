// The HTML-to-text toolkit: a golden table of inputs and outputs, then the searches and the clip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>

#include "agent/web/html_text.hpp"

namespace {

using nlohmann::json;

// Each golden row names an operation, its input and the expected output. An unknown name makes
// ops.at throw, which fails the test.
TEST(HtmlText, GoldenTable) {
  const std::map<std::string, std::function<std::string(std::string_view)>> ops = {
      {"html_to_text", agent::html_to_text},       {"html_title", agent::html_title},
      {"strip_tags", agent::strip_tags},           {"decode_html_entities", agent::decode_html_entities},
      {"normalize_lines", agent::normalize_lines}, {"normalize_inline", agent::normalize_inline},
  };
  // A missing file doesn't throw here: the loop just reads no rows, and the count below catches
  // it.
  std::ifstream in(std::string(TV_WEB_GOLDEN_DIR) + "/html_text.jsonl");
  int rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    const json row = json::parse(line);
    const auto& op = ops.at(row["op"].get<std::string>());
    EXPECT_EQ(op(row["in"].get<std::string>()), row["out"].get<std::string>()) << line;
  }
  EXPECT_GT(rows, 20);
}

TEST(HtmlText, ClipCountsCharacters) {
  EXPECT_EQ(agent::clip_chars("0123456789", 10), "0123456789");
  // The limit and the reported total count characters: the ten Chinese characters below take 30
  // bytes, yet fit a limit of 10.
  EXPECT_EQ(agent::clip_chars("0123456789", 4), "0123\n…（已截断，共 10 字符）");
  EXPECT_EQ(agent::clip_chars("一二三四五六七八九十", 10), "一二三四五六七八九十");
  EXPECT_EQ(agent::clip_chars("一二三四五六七八九十", 4), "一二三四\n…（已截断，共 10 字符）");
  EXPECT_EQ(agent::clip_chars("", 0), "");
}

TEST(HtmlText, TagAndAttributeSearches) {
  EXPECT_EQ(agent::find_ci("xxABcab", "ab"), 2u);
  EXPECT_FALSE(agent::find_ci("ab", ""));
  EXPECT_FALSE(agent::find_ci("a", "ab"));
  // "<abbr>" fills offsets 0 to 5 and must not match "<a", since its name runs on. The real tags
  // start at 6 and 16.
  const std::string page = "<abbr><A\thref=1><a";
  EXPECT_EQ(agent::find_tag(page, "<a", 0), 6u);
  EXPECT_EQ(agent::find_tag(page, "<a", 7), 16u);  // at the very end
  EXPECT_FALSE(agent::find_tag(page, "<a", 17));
  EXPECT_FALSE(agent::find_tag(page, "", 0));
  // The value comes back raw, with its entity still encoded.
  EXPECT_EQ(agent::attr_value("<a HREF=\"/x?a=1&amp;b=2\">", 0, "href"), "/x?a=1&amp;b=2");
  EXPECT_FALSE(agent::attr_value("<a href='/y'>", 0, "href"));
  // The name also matches inside "data-href", so the earlier attribute wins.
  EXPECT_EQ(agent::attr_value("<a data-href=\"d\" href=\"h\">", 0, "href"), "d");
  EXPECT_FALSE(agent::attr_value("<a href=\"open", 0, "href"));
  // The unclosed last block takes the rest of the text with it.
  EXPECT_EQ(agent::remove_blocks("a<x>b</x>c<xy>d<x>e", "<x", "</x>"), "ac<xy>d");
}

}  // namespace
