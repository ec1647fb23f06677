// The grep tool's pattern language written for RE2 (and, for word boundaries, PCRE2). The language is
// Perl-like and Unicode-aware; RE2 reads most of it as it is. What RE2 reads otherwise or lacks is
// rewritten here:
// - \d, \w, \s and their negations are Unicode classes; \u and \U name a character.
// - \b and \B are Unicode word boundaries, checked on PCRE2 (see `Translation::boundary`).
// - The x flag ((?x), (?x:...), (?-x), combined as (?ix)) is verbose mode: outside classes, white
//   space is ignored and "#" starts a comment that runs to the end of the line; an escaped white
//   space character or "\#" stands for itself. Inside classes every character counts.
// - Classes nest ([a[bc]] is a union) and combine with && (intersection), -- (difference) and ~~
//   (symmetric difference), left to right, each side a union; such a class is computed into its
//   set of characters (regex_class_set.hpp) and written as a plain class.
// - Back-references, look-around, \Q...\E, \C and malformed counted repetitions are refused.
// Patterns without any of these forms are passed on as written.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace agent::tools::regex_translate {

struct Translation {
  std::string line;      // the expression matched against one line
  std::string buffer;    // the looser form that finds candidate lines in a whole buffer
  std::string boundary;  // the line's expression for PCRE2, when the pattern has \b or \B
  bool has_boundary = false;
};

struct SyntaxError {
  std::size_t start;  // byte offsets into the pattern
  std::size_t end;
  std::string reason;
};

// `ignore_case` is the search's own switch: classes computed here are case-folded under it, as
// under an inline (?i).
std::expected<Translation, SyntaxError> translate(std::string_view pattern, bool ignore_case);

struct ClassShape {
  std::size_t end = std::string_view::npos;  // one past the closing "]"; npos when unclosed
  bool compound = false;  // holds a nested class or a set operation (or "--" that RE2 reads as a range)
};

// The extent of the bracketed class that opens at `i` ("["), nested classes included.
ClassShape class_shape(std::string_view pattern, std::size_t i);

// The length in bytes of the UTF-8 sequence that starts at `i` (cut at the text's end).
std::size_t utf8_length_at(std::string_view text, std::size_t i);

// ---- shared with the class computation ----

// \d, \D, \w, \W, \s or \S (`letter`) in RE2's terms, for use inside brackets.
std::string perl_class_in_brackets(char letter);

// A \x, \u or \U escape at `i` ("\\"): two, four or eight hex digits, or any number in braces,
// naming a scalar value. Gives the value and one past the escape.
std::expected<std::pair<char32_t, std::size_t>, SyntaxError> hex_escape(std::string_view pattern,
                                                                        std::size_t i);

// The length of an ASCII class ("[:alpha:]", "[:^alpha:]") at `i`, or 0 when there is none.
std::size_t ascii_class_length(std::string_view pattern, std::size_t i);

// "\x{...}" for `c`.
std::string hex_text(char32_t c);

}  // namespace agent::tools::regex_translate
