// UTF-8 for the search tools: globs compare code points, line texts are cut by characters, and
// lines are counted. (Whether a file is valid UTF-8 is base::is_valid_utf8.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::tools {

// Decodes UTF-8 into code points; false (and `out` unspecified) when the text is not valid UTF-8.
bool decode_utf8(std::string_view text, std::u32string& out);

// The number of "\n" bytes in `text`.
std::size_t count_newlines(std::string_view text);

// The longest prefix of valid UTF-8 `text` holding at most `max_chars` code points.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

}  // namespace agent::tools
