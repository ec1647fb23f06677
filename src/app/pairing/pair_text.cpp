/*
 * Cuts text at whole UTF-8 characters and lowers A to Z; first_chars steps through the text with
 * next_char and keeps what lies before the stop.
 */
#include "app/pairing/pair_text.hpp"

#include <cstdint>

namespace app::pairing {

namespace pair_text_detail {

// Length of the UTF-8 sequence that starts at text[i] (1 for a stray byte), and its code point.
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = b0 < 0xF0 ? 3 : 1;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  // A sequence that would run past the end counts as one stray byte, so the cut stays inside the
  // text: a lone 0xE2 at the end gives 1, not 3.
  if (len == 1 || i + len > text.size()) {
    cp = b0;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = b0;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace pair_text_detail

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // next_char answers at least 1, so the loop always moves on.
  for (std::size_t kept = 0; i < text.size() && kept < max_chars; ++kept) {
    char32_t cp = 0;
    i += pair_text_detail::next_char(text, i, cp);
  }
  return std::string(text.substr(0, i));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace app::pairing
