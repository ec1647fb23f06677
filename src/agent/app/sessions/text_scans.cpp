#include "agent/app/sessions/text_scans.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "base/utf8.hpp"

namespace agent::app::text_scans_detail {

bool is_title_end_mark(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'.':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
    case U'\u3002':
    case U'\u300C':
    case U'\u300D':
    case U'\u300E':
    case U'\u300F':
      return true;
    default:
      return false;
  }
}

// A piece of digits and points as a number; nothing for an empty piece, a lone point or two points.
bool read_piece(std::string_view piece, double& out) {
  std::size_t points = 0;
  for (const char c : piece) points += c == '.' ? 1 : 0;
  if (piece.empty() || piece == "." || points > 1) return false;
  // A point may stand first or last: give it a digit on both sides.
  std::string digits;
  if (piece.front() == '.') digits.push_back('0');
  digits.append(piece);
  if (piece.back() == '.') digits.push_back('0');
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the largest double, or below the smallest one.
    const auto whole = digits.substr(0, digits.find('.'));
    out = whole.find_first_not_of('0') == std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
    return true;
  }
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace agent::app::text_scans_detail

namespace agent::app {

std::string_view trim_title_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = base::utf8_detail::start_before(text, text.size());
    const auto [c, len] = base::utf8_detail::decode_at(text, start);
    if (len == 0 || start + len != text.size() || !text_scans_detail::is_title_end_mark(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::vector<double> extract_numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool separator = i == text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == '.');
    if (!separator) continue;
    double value = 0;
    if (text_scans_detail::read_piece(text.substr(start, i - start), value)) out.push_back(value);
    start = i + 1;
  }
  return out;
}

}  // namespace agent::app
