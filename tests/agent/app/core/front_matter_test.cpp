// The front matter of Markdown files: the line rules of the block and of the body, as one table.
#include <gtest/gtest.h>

#include "agent/app/core/front_matter.hpp"

namespace agent::app {
namespace {

// One row: the input text and everything the parser must return for it. `what` only labels a
// failed comparison.
struct Case {
  const char* what;
  std::string text;
  // An empty optional means the key was not found; an empty string means it was there without a
  // value, as in "name:".
  std::optional<std::string> name, description, display;
  std::string body;
};

const std::nullopt_t none = std::nullopt;

TEST(FrontMatter, LineRules) {
  // The UTF-8 byte-order mark, written as bytes so that it stays visible in the source. It is
  // stripped even when doubled.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"name, description, two body lines", "---\nname: a\ndescription: b\n---\nline 1\nline 2\n", "a", "b",
       none, "line 1\nline 2"},
      {"CR LF endings", "---\r\nname: a\r\ndescription: b\r\n---\r\nline 1\r\nline 2\r\n", "a", "b", none,
       "line 1\nline 2"},
      {"two byte-order marks", bom + bom + "---\nname: a\n---\nx", "a", none, none, "x"},
      {"opening line among spaces", "  ---  \ndisplay: 新建技能\n---\nx", none, none, "新建技能", "x"},
      {"opening line with more text", "--- x\nname: a\n---\nbody\n", none, none, none,
       "--- x\nname: a\n---\nbody\n"},
      {"empty block", "---\n---\nthird\n", none, none, none, "third"},
      {"fence alone", "---", none, none, none, "---"},
      {"unterminated block", "---\nname: a\nmore\n", "a", none, none, "---\nname: a\nmore\n"},
      {"folded description", "---\ndescription: one\n  two\n\n\tthree\n---\n", none, "one two three", none,
       ""},
      {"nested key ends a value", "---\ndescription: one\n  sub: x\n  more\n---\n", none, "one", none, ""},
      {"nested key at line end", "---\ndescription: one\n  sub:\n  more\n---\n", none, "one", none, ""},
      {"web address continues", "---\ndescription: see\n  https://example.org/a\n---\n", none,
       "see https://example.org/a", none, ""},
      {"list item ends a value", "---\ndescription: one\n  - two\n  three\n---\n", none, "one", none, ""},
      {"capital or spaced keys", "---\nName: a\nname : b\ndisplay:x\n---\n", none, none, "x", ""},
      {"last key wins", "---\nname: a\n  more\nname: b\n---\n", "b", none, none, ""},
      {"empty value is present", "---\nname:\n---\n", "", none, none, ""},
      {"quotes and markers stay text", "---\nname: \"q\"\ndescription: |\n  a\n  b\n---\n", "\"q\"", "| a b",
       none, ""},
      {"other keys skip their lines", "---\ntags:\n  - x\n  y\nname: n\n---\n", "n", none, none, ""},
      {"indented fence closes", "---\nname: a\n  ---\nbody", "a", none, none, "body"},
      {"body keeps blanks and indentation", "---\n---\n\n  code\r\nlast\rcr", none, none, none,
       "\n  code\nlast\rcr"},
      {"no front matter keeps exact bytes", "# Title\r\ntext\n", none, none, none, "# Title\r\ntext\n"},
      {"empty text", "", none, none, none, ""},
      {"byte-order mark alone", bom, none, none, none, ""},
      {"ideographic space trimmed", "---\nname:\u3000甲\u3000\n---\n", "甲", none, none, ""},
  };
  for (const auto& c : cases) {
    const FrontMatter got = parse_md_frontmatter(c.text);
    // Comparing whole records also catches a key that was set when it should be absent. With a
    // closed block the body loses its final line break and CR LF becomes LF, while a lone CR
    // stays; without a block the bytes are untouched.
    EXPECT_EQ(got, (FrontMatter{c.name, c.description, c.display, c.body})) << c.what;
  }
}

}  // namespace
}  // namespace agent::app
