// UTF-8 validation of text that comes from outside (the network, files, the system).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace base {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView text);
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

// `text` without the characters of the Unicode White_Space property at both ends. Trimming stops
// at a byte that does not belong to a well-formed sequence (such a byte is never white space).
std::string_view trim_unicode_space(std::string_view text);

// `text` without the characters of the Unicode White_Space property at its end.
std::string_view trim_unicode_space_end(std::string_view text);

// The runs of `text` between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_unicode_space(std::string_view text);

namespace utf8_detail {

// The code point starting at byte `pos` of `s` and its length; length 0 for a byte that does not
// start a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos);

// The start of the code point that ends at `end` (exclusive, greater than 0).
std::size_t start_before(std::string_view s, std::size_t end);

}  // namespace utf8_detail

}  // namespace base
