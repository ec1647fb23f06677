// Reading the ticker's feeds: the text of one element of an RSS item, numbers that a feed may
// send as JSON numbers or as numeric strings, and fixed-point display of numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace app::registry {

// The decoded text of the first element `tag` of `chunk`: from after the first "<tag>" to the
// first "</tag>" or "<tag>" after it (or the end), trimmed, CDATA wrappers removed, the five XML
// entities decoded ("&amp;" first), trimmed again. Nothing when there is no "<tag>" or the text
// ends empty.
std::optional<std::string> xml_text_unescape(std::string_view chunk, std::string_view tag);

// A JSON number as a double, or a string that is one whole decimal number in the JSON form
// (optional minus, digits, optional fraction and exponent: no blanks, signs, "inf", "nan" or
// hexadecimal); only finite values. Anything else gives nothing.
std::optional<double> json_lenient_number(const base::Json& value);

// `value` with `decimals` digits after the point (none: no point), rounded to nearest with ties
// to even; a negative value that rounds to zero keeps its minus sign ("-0").
std::string fixed_decimals(double value, int decimals);

}  // namespace app::registry
