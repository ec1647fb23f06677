// The glob dialect: compile errors with their positions, and what patterns select.
#include "agent/tools/glob_match.hpp"

#include <gtest/gtest.h>

namespace agent::tools {
namespace {

TEST(GlobCompile, ErrorsCarryTheirPositions) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"**b", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"src/****.rs",
       "Pattern syntax error near position 6: wildcards are either regular `*` or recursive `**`"},
      {"[ab", "Pattern syntax error near position 0: invalid range pattern"},
      {"x/[!]", "Pattern syntax error near position 2: invalid range pattern"},
      {"[!a", "Pattern syntax error near position 0: invalid range pattern"},
      {"中文/a**",
       "Pattern syntax error near position 3: recursive wildcards must form a single path component"},
  };
  for (const Case& c : cases) {
    auto compiled = GlobPattern::compile(c.pattern);
    // Must be fatal, as error() may be read only when compiling failed.
    ASSERT_FALSE(compiled) << c.pattern;
    EXPECT_EQ(compiled.error().text(), c.text) << c.pattern;
  }
}

TEST(GlobMatch, SelectsByTheDialect) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/deep/lib.rs", true},  // "*" crosses "/"
      {"*.rs", "main.RS", false},
      {"*.RS", "main.rs", false},  // capitals do not match small letters
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/y/a.ts", true},
      {"src/*.ts", "lib/a.ts", false},
      {"**/*.rs", "a.rs", true},
      {"**/*.rs", "x/y/a.rs", true},
      {"src/**", "src/a/b.c", true},
      {"src/**", "src", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/**/x", "x", true},  // consecutive "**" components count as one
      {"**", "", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "/", true},
      {"a?c", "a/c", true},
      {"*", ".hidden", true},  // a leading dot needs no literal dot
      {"*", ".git/config", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"a\\b", "a\\b", true},  // "\" is an ordinary character
      {"a\\b", "a/b", false},
      {"文件?.txt", "文件1.txt", true},
      {"?.txt", "文.txt", true},      // "?" is one character, not one byte
      {"*.txt", "a\xff.txt", false},  // invalid UTF-8 never matches
  };
  for (const Case& c : cases) {
    auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled) << c.pattern;
    EXPECT_EQ(compiled->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobMatch, ManyStarsStayFast) {
  // With no "b" in the path, plain backtracking would try every way of placing eight "a"s among
  // 200, about 5.5e13. No time is measured; a matcher that did so would simply not finish.
  auto compiled = GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(compiled);
  EXPECT_FALSE(compiled->matches(std::string(200, 'a')));
}

}  // namespace
}  // namespace agent::tools
