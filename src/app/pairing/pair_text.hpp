// Text rules of pairing and the device commands (white space is trimmed by base::trim_unicode_space,
// labels are cleaned by base::take_printable): texts cut to a number of characters, ASCII lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app::pairing {

// The first `max_chars` characters of `text`.
std::string first_chars(std::string_view text, std::size_t max_chars);

std::string lower_ascii(std::string_view text);

}  // namespace app::pairing
