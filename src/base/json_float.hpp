// Text forms of floating-point numbers: the one error messages show and the one JSON output uses.
#pragma once

#include <string>

namespace base {

// The number as error messages show it, which is its JSON form: the shortest digits that read
// back to the same double, plain from 1e-5 up to 1e16 with ".0" after a whole number ("100.0",
// "-0.0", "0.00001"), an exponent outside that range ("1e16", "1.5e-7"). The value must be finite.
std::string float_message_text(double value);

// Appends the number as JSON: the shortest round-trip digits, plain notation for magnitudes from
// 1e-5 up to 1e16 ("100.0", "0.001"), an exponent outside that range ("1e21", "1.5e-7"); a
// non-finite value is written as null.
void append_json_float(std::string& out, double value);

}  // namespace base
