// UTF-8 checks and cuts for the search tools: file contents must be valid UTF-8 to be searched,
// globs compare code points, and line texts are cut by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::tools {

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes UTF-8 into code points; false (and `out` unspecified) when the text is not valid UTF-8.
bool decode_utf8(std::string_view text, std::u32string& out);

// The number of "\n" bytes in `text`.
std::size_t count_newlines(std::string_view text);

// The longest prefix of valid UTF-8 `text` holding at most `max_chars` code points.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

}  // namespace agent::tools
