// Text rules of pairing and the device commands (white space is trimmed by base::trim_unicode_space):
// labels cleaned of control characters and cut to a number of characters, ASCII lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app::pairing {

// Drops the control characters U+0000..U+001F and U+007F..U+009F, then keeps the first
// `max_chars` characters (Unicode scalar values) that remain. Invalid UTF-8 bytes count as
// one character each and are kept.
std::string clean_label(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters of `text`.
std::string first_chars(std::string_view text, std::size_t max_chars);

std::string lower_ascii(std::string_view text);

}  // namespace app::pairing
