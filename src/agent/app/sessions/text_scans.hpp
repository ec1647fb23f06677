// Two scans over UTF-8 text: the closing marks of a generated session title, and the decimal
// numbers of a message.
#pragma once

#include <string_view>
#include <vector>

namespace agent::app {

// `text` without the quotation marks and full stops at its end ("'.‘’“”。「」『』 and U+0022),
// removed one whole character at a time; a view of the same characters.
std::string_view trim_title_end(std::string_view text);

// The numbers of `text` in order: the pieces between characters other than ASCII digits and ".",
// each read as a decimal number with at most one point ("5." is 5, ".5" is 0.5); empty pieces, a
// lone "." and pieces with two points are skipped. Never negative, never in exponent form.
std::vector<double> extract_numbers(std::string_view text);

}  // namespace agent::app
