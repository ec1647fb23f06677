/*
 * Measures text in narrow and wide characters and cuts it at code point boundaries. Counting goes
 * through one template that either takes text as it stands or adds the width of JSON escapes, so a
 * JSON value can be measured without writing it out whole. The counters are added to rather than
 * reset, which lets the recursive walk over arrays and objects share one CharCounts.
 */
#include "agent/core/text_measure.hpp"

#include <array>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace text_measure_detail {

// Counts as wide the CJK ideographs, kana, CJK punctuation and the full-width forms block;
// everything else is narrow.
bool is_wide(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// True for a UTF-8 continuation byte, whose top two bits are 10.
bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of a non-ASCII lead byte at p (0 when invalid), and its
// code point.
std::size_t decode(const unsigned char* p, const unsigned char* end, char32_t& point) {
  const unsigned char c = *p;
  const std::ptrdiff_t left = end - p;
  // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c < 0xE0) {
    if (left < 2 || !cont(p[1])) return 0;
    point = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // Refuses overlong forms of points below 0x800 and the surrogates 0xD800 to 0xDFFF.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    point = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // Refuses overlong forms of points below 0x10000 and anything above 0x10FFFF.
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    point = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
            (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Narrow characters that an ASCII byte takes inside a JSON string: 1, 2 for the short escapes,
// 6 for \u00xx.
constexpr std::array<std::uint8_t, 128> kEscapedWidth = [] {
  std::array<std::uint8_t, 128> width{};
  for (std::size_t c = 0; c < 128; ++c) width[c] = c < 0x20 ? 6 : 1;
  // Runs after the general fill, because five of these are control characters whose 6 must be
  // replaced by 2.
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) width[static_cast<std::size_t>(c)] = 2;
  return width;
}();

// The code points of `text`; ASCII bytes counted by `ascii_width`.
template <bool Escaped>
void count_points(std::string_view text, CharCounts& counts) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::uint64_t narrow = 0;
  std::uint64_t wide = 0;
  while (p < end) {
    if (*p < 0x80) {
      if constexpr (Escaped)
        narrow += kEscapedWidth[*p];
      else
        ++narrow;
      ++p;
      continue;
    }
    char32_t point = 0;
    const std::size_t n = decode(p, end, point);
    if (n == 0) {
      // Moves on by a single byte, so counting picks up again at the next valid sequence.
      ++narrow;  // one replacement character
      ++p;
      continue;
    }
    if (is_wide(point))
      ++wide;
    else
      ++narrow;
    p += n;
  }
  counts.narrow += narrow;
  counts.wide += wide;
}

// The code point that starts at text[i]; `i` moves past it. A stray byte counts as one point.
char32_t next_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i++]);
  if (b < 0x80) return b;
  // The lead byte tells how many bytes follow, and the mask keeps its payload bits: E4 B8 AD gives
  // more = 2 and mask 0x0F, then 0x4, 0x138 and 0x4E2D.
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t c = b & (0x3F >> more);
  // Stops at the end of the text or at a byte that does not continue the sequence, which is left
  // for the next call.
  while (more-- > 0 && i < text.size() && cont(static_cast<unsigned char>(text[i]))) {
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return c;
}

}  // namespace text_measure_detail

namespace measure = text_measure_detail;

void count_text(std::string_view text, CharCounts& counts) { measure::count_points<false>(text, counts); }

void count_json_text(const Json& value, CharCounts& counts) {
  switch (value.type()) {
    case Json::value_t::string:
      counts.narrow += 2;
      measure::count_points<true>(value.get_ref<const std::string&>(), counts);
      return;
    case Json::value_t::array: {
      const auto& elements = *value.get_ptr<const Json::array_t*>();
      // Brackets plus commas: [1,2,3] adds 2 + 2 here, and its elements add 3 more. The empty case
      // is kept apart because size() - 1 would wrap around.
      counts.narrow += 2 + (elements.empty() ? 0 : elements.size() - 1);
      for (const auto& element : elements) count_json_text(element, counts);
      return;
    }
    case Json::value_t::object: {
      // {"a":1} adds 2 + 1 + 0 here, then 2 for the key's quotes, 1 for the key and 1 for the
      // value: 7.
      const auto& members = *value.get_ptr<const Json::object_t*>();
      // Braces, a colon per member and the commas between them.
      counts.narrow += 2 + members.size() + (members.empty() ? 0 : members.size() - 1);
      for (const auto& [key, member] : members) {
        counts.narrow += 2;
        measure::count_points<true>(key, counts);
        count_json_text(member, counts);
      }
      return;
    }
    default:  // numbers, literals: short, written as the writer writes them
      counts.narrow += base::write_json_value(value).size();
      return;
  }
}

// A string is counted bare, without quotes or escapes, matching what output_text returns for it.
void count_output_text(const Json& output, CharCounts& counts) {
  if (output.is_string())
    count_text(output.get_ref<const std::string&>(), counts);
  else
    count_json_text(output, counts);
}

std::size_t count_chars(std::string_view text) {
  CharCounts counts;
  count_text(text, counts);
  return counts.chars();
}

std::string output_text(const Json& output) {
  if (output.is_string()) return output.get_ref<const std::string&>();
  return base::write_json_value(output);
}

// The result is a view into `text` and lives no longer than its bytes. If `n` exceeds the number
// of points, the whole text comes back.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) text_measure_detail::next_point(text, i);
  return text.substr(0, i);
}

// Trims before cutting, so leading space uses up none of `n`; the cut itself may still end in a
// space, as "ab cd" with n = 3 gives "ab ".
std::string trim_cut(std::string_view text, std::size_t n) {
  return std::string(first_chars(base::trim_unicode_space(text), n));
}

}  // namespace agent
