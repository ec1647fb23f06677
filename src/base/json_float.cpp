#include "base/json_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace base::json_float_detail {

// A finite non-zero double as d1 d2 ... dn x 10^(point - n): the shortest digits that round-trip,
// without leading or trailing zeros. `point` is where the decimal point goes: the value lies in
// [10^(point-1), 10^point).
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+21"
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

void append_exponent(std::string& out, int exponent) {
  out.push_back('e');
  out += std::to_string(exponent);
}

}  // namespace base::json_float_detail

namespace base {

std::string float_message_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_json_float(std::string& out, double value) {
  using namespace json_float_detail;
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  auto d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (n <= kk && kk <= 16) {
    // 1234e7 -> 12340000000.0
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 1234e-2 -> 12.34
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (n == 1) {
    // 1e30
    out += d.digits;
    append_exponent(out, kk - 1);
  } else {
    // 1234e30 -> 1.234e33
    out.push_back(d.digits[0]);
    out.push_back('.');
    out.append(d.digits, 1);
    append_exponent(out, kk - 1);
  }
}

}  // namespace base
