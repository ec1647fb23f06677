// The glob dialect of the workspace search tools, matched against paths relative to the search
// root. fnmatch's rules differ, so the matcher is our own:
//   ?          any one character, "/" included
//   *          any run of characters, empty or crossing "/"
//   **         only as a whole path component; "**/" matches zero or more leading directories,
//              a final "**" anything; consecutive such components count as one
//   [set]      one character of the set, ranges written a-z; a "]" right after "[" is a member
//   [!set]     one character not in the set; a "]" right after "[!" is a member
//   other      itself, case-sensitively ("\" is an ordinary character; only "/" separates)
// A dot at the start of a name needs no literal dot. Positions in errors count characters from 0.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools {

struct GlobError {
  std::size_t position = 0;
  std::string message;
  // "Pattern syntax error near position {position}: {message}"
  std::string text() const;
};

class GlobPattern {
 public:
  static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // Whether the whole of `path` (UTF-8; invalid text never matches) matches the whole pattern.
  bool matches(std::string_view path) const;

  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind : unsigned char { Char, AnyChar, AnySequence, AnyRecursive, Within, Except };
    Kind kind;
    char32_t c = 0;
    std::vector<Range> set;
  };

 private:
  std::vector<Token> tokens_;
};

}  // namespace agent::tools
