// Measures of text that the render, the transcript and the context estimate share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/core/records.hpp"

namespace agent {

// Code points of a text, split into wide ones (CJK and full-width ranges) and all others. A byte
// that is not part of valid UTF-8 counts as one narrow point.
struct CharCounts {
  std::uint64_t wide = 0;
  std::uint64_t narrow = 0;

  std::uint64_t chars() const { return wide + narrow; }
  // ceil(3 × wide / 5) + ceil(narrow / 4)
  std::uint64_t tokens() const { return (3 * wide + 4) / 5 + (narrow + 3) / 4; }
};

void count_text(std::string_view text, CharCounts& counts);

// The counts of a value's compact JSON text as the JSON writer writes it (non-ASCII as itself,
// invalid UTF-8 as U+FFFD), without writing it.
void count_json_text(const Json& value, CharCounts& counts);

// The counts of a tool output as text: a JSON string as its own value, anything else as its compact
// JSON text.
void count_output_text(const Json& output, CharCounts& counts);

// Unicode code points of UTF-8 text.
std::size_t count_chars(std::string_view text);

// A tool output as text (see count_output_text).
std::string output_text(const Json& output);

// The first `n` code points of `text` (the whole text when it has fewer); never splits a character.
std::string_view first_chars(std::string_view text, std::size_t n);

// trim_space, then first_chars, as a new string.
std::string trim_cut(std::string_view text, std::size_t n);

}  // namespace agent
