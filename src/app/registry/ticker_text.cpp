/*
 * Turns feed text into values and values into display text, without any state. Element text is
 * found by plain search, numeric strings are checked for form before they are converted, and
 * numbers are printed through snprintf. The two readers give nothing for input they cannot use,
 * which lets a fetcher skip one entry and go on.
 */
#include "app/registry/ticker_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace app::registry {

namespace ticker_text_detail {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// The search resumes after the inserted text, so one pass turns "&amp;amp;" into "&amp;" and no
// further. `from` must not be empty: an empty text is found everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional minus, digits, optional "." and digits, optional exponent with optional sign and digits.
bool has_json_number_form(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // False when no digit was read, which turns away "-", "1." and "1e".
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must be used up, so "12 " and "1,234" fail.
  return i == text.size();
}

}  // namespace ticker_text_detail

std::optional<std::string> xml_text_unescape(std::string_view chunk, std::string_view tag) {
  using namespace ticker_text_detail;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t found = chunk.find(open);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t begin = found + open.size();
  // npos is the largest value of its type, so min picks whichever tag was found and gives npos
  // only when neither was.
  const std::size_t end = std::min(chunk.find(close, begin), chunk.find(open, begin));
  std::string_view raw =
      base::trim_unicode_space(chunk.substr(begin, end == std::string_view::npos ? end : end - begin));
  while (raw.starts_with(kCdataOpen)) raw.remove_prefix(kCdataOpen.size());
  while (raw.ends_with(kCdataClose)) raw.remove_suffix(kCdataClose.size());
  std::string text(raw);
  // Coming first, this also opens doubly escaped text: "&amp;lt;" becomes "&lt;" here and "<"
  // below.
  replace_all(text, "&amp;", "&");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<double> json_lenient_number(const base::Json& value) {
  using namespace ticker_text_detail;
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Needed before from_chars, which by itself accepts "inf" and "nan".
    if (!has_json_number_form(text)) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // "1e999" has the right form but is out of range, which from_chars reports as an error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::string fixed_decimals(double value, int decimals) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the full length even when it cuts the text, so n tells whether it fitted. A
  // double has at most 309 digits before the point, so only a large `decimals` gets past this
  // line.
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  // One character more for the terminator snprintf writes, dropped again by the resize.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace app::registry
