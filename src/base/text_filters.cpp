#include "base/text_filters.hpp"

#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace base::text_filters_detail {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// U+2028 and U+2029: they break the line as a newline does.
bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Calls `visit(code_point, bytes, well_formed)` for each character of `text`; stops when it answers
// false. An ill-formed byte is one character of its own.
template <class Visit>
void each_char(std::string_view text, Visit&& visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, len] = utf8_detail::decode_at(text, pos);
    const bool well_formed = len != 0;
    if (!well_formed) len = 1;
    if (!visit(c, text.substr(pos, len), well_formed)) return;
    pos += len;
  }
}

}  // namespace base::text_filters_detail

namespace base {

namespace filters = text_filters_detail;

std::string keep_filename_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  filters::each_char(text, [&](char32_t c, std::string_view bytes, bool well_formed) {
    if (well_formed && (c == '/' || c == ':' || c == '\\' || filters::is_control(c)))
      out.push_back('_');
    else
      out.append(bytes);
    return true;
  });
  return out;
}

std::string take_ascii_alnum(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) break;
    if (filters::is_ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

std::string take_printable(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  filters::each_char(text, [&](char32_t c, std::string_view bytes, bool well_formed) {
    if (taken >= limit) return false;
    if (!well_formed || !filters::is_control(c)) {
      out.append(bytes);
      ++taken;
    }
    return true;
  });
  return out;
}

std::string take_plain_name(std::string_view text, std::size_t limit) {
  // Read as text first: a byte that is no UTF-8 kept as it is could join the bytes on either side
  // of a dropped character into one of the characters dropped here.
  const std::string read = lossy_utf8(as_bytes(text));
  std::string kept;
  filters::each_char(read, [&](char32_t c, std::string_view bytes, bool) {
    if (!filters::is_control(c) && !filters::is_bidi_control(c) && !filters::is_line_separator(c))
      kept.append(bytes);
    return true;
  });
  std::string out;
  std::size_t taken = 0;
  filters::each_char(trim_unicode_space(kept), [&](char32_t, std::string_view bytes, bool) {
    if (taken++ >= limit) return false;
    out.append(bytes);
    return true;
  });
  out.resize(trim_unicode_space_end(out).size());
  return out;
}

std::string keep_ascii_digits(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace base
