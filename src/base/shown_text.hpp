// A text drawn by show_unseen_chars together with where the codes and the notices the drawing
// made stand in it, so that whoever shows it can set them apart from what the text itself holds:
// a `<U+202E>` the text spells out is then told from one the rule drew. The places are counted
// in UTF-16 units, as a web page indexes a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace base {

// [start, end) of a code the rule drew ("<U+202E>", "<U+200B>×30", codes in a row as one), or of
// a notice of its own (note: "…（已截断：…）").
struct TextMark {
  std::size_t start = 0;
  std::size_t end = 0;
  bool note = false;
  bool operator==(const TextMark&) const = default;
};

struct MarkedText {
  std::string text;
  std::vector<TextMark> marks;
  std::size_t units = 0;  // UTF-16 units of text
  std::size_t chars = 0;  // characters (Unicode scalar values) of text

  // Appends well-formed UTF-8 as the text holds it.
  void plain(std::string_view piece);
  // Appends a code the rule drew; one right after another joins its mark.
  void code(std::string_view piece);
  // Appends a notice of the drawing's own.
  void note(std::string_view piece);
  void append(const MarkedText& other);
  // Keeps the first `n` characters (a mark cut with them).
  void keep_first(std::size_t n);

  bool operator==(const MarkedText&) const = default;
};

// [[start, end, kind], …], kind 0 for a code and 1 for a notice; null when there is no mark.
Json marks_value(const std::vector<TextMark>& marks);

// How show_unseen_chars takes the text, character after character: `draw` gets each character's
// bytes, the code it is drawn as (empty when it stands as written) and the character itself
// (kNotAChar for a byte of what is no well-formed UTF-8); the walk stops when `draw` answers false.
inline constexpr char32_t kNotAChar = 0x110000;
void walk_unseen_chars(
    std::string_view text, bool keep_newlines,
    const std::function<bool(std::string_view bytes, std::string_view code, char32_t c)>& draw);

// show_unseen_chars with the places of its codes.
MarkedText show_unseen_marked(std::string_view text, bool keep_newlines = false);

// Whether a character drawn as its code shows nothing where it stands and reorders nothing: a
// tab, a zero-width or other default-ignorable character, the braille blank, a format character
// other than the direction controls. A run of such characters, blanks among them, is folded by a
// summary into one counted run.
bool is_blank_like_code(char32_t c);

// Whether a word of the text (a run of letters, marks and digits: a label of a host name, a name)
// mixes Latin letters with Cyrillic or Greek ones, as a look-alike of a Latin name does
// (`gіthub.com` with a Cyrillic і).
bool mixes_scripts(std::string_view text);

}  // namespace base
