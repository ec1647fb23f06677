// Character-level text helpers of the document readers. A character is a Unicode scalar value;
// the texts handled here are UTF-8.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::office {

// Number of characters of a UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `n` characters of a UTF-8 text (all of it when it has fewer).
std::string_view char_prefix(std::string_view text, std::size_t n);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Whether the text holds a character that is not white space.
bool has_visible_char(std::string_view text);

// The text mapped to lower case character by character (Unicode simple lower-case mapping).
std::string unicode_lower(std::string_view text);

// Decimal digits after an optional single '+', within 32 bits; nothing for any other text.
std::optional<std::uint32_t> plain_u32(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(char32_t c, std::string& out);

// UTF-16 units as UTF-8: unpaired surrogates become U+FFFD (lossy), or make the whole text
// invalid (strict: nullopt).
std::string utf16_lossy(std::u16string_view units);
std::optional<std::string> utf16_strict(std::u16string_view units);

namespace office_text_detail {
template <class T>
std::string as_text(const T& value) {
  if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else {
    return std::string(std::string_view(value));
  }
}
}  // namespace office_text_detail

// The pattern with each "{}" replaced by the next argument (texts as they are, integers in
// decimal).
template <class... Args>
std::string fill_text(std::string_view pattern, const Args&... args) {
  const std::string values[] = {office_text_detail::as_text(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos || next >= sizeof...(Args)) break;
    out.append(pattern.substr(pos, at - pos));
    out += values[next++];
    pos = at + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

// A text's head followed by the note that it was cut: "{head}\n…（已截断，共 {total} 字符）".
inline std::string with_cut_note(std::string_view head, std::size_t total) {
  return fill_text("{}\n…（已截断，共 {} 字符）", head, total);
}

}  // namespace agent::office
