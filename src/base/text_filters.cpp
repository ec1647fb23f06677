#include "base/text_filters.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "base/lossy_utf8.hpp"
#include "base/shown_text.hpp"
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

// Characters that show nothing where they stand: Unicode's default-ignorable code points (zero-width
// spaces and joiners, the word joiner, the byte-order mark, the Hangul fillers, variation selectors,
// tag characters, ...), the interlinear annotation marks and the braille blank, which a font draws as
// an empty cell.
bool is_invisible(char32_t c) {
  return c == 0x2800 || (c >= 0xFFF9 && c <= 0xFFFB) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_pictographic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// A skin tone, which an emoji carries between its pictograph and a joiner that follows.
bool is_emoji_modifier(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
}

// The scripts whose words a zero-width non-joiner shapes: it keeps two letters of a cursive
// script from joining (Persian writes a verb's prefix so) and shows an Indic script's virama
// instead of a conjunct. Between two letters of one of them it is part of the word as written.
constexpr UScriptCode kNonJoinerScripts[] = {
    USCRIPT_ARABIC,     USCRIPT_SYRIAC,          USCRIPT_NKO,      USCRIPT_MONGOLIAN,       USCRIPT_MANDAIC,
    USCRIPT_MANICHAEAN, USCRIPT_PSALTER_PAHLAVI, USCRIPT_ADLAM,    USCRIPT_HANIFI_ROHINGYA, USCRIPT_SOGDIAN,
    USCRIPT_DEVANAGARI, USCRIPT_BENGALI,         USCRIPT_GURMUKHI, USCRIPT_GUJARATI,        USCRIPT_ORIYA,
    USCRIPT_TAMIL,      USCRIPT_TELUGU,          USCRIPT_KANNADA,  USCRIPT_MALAYALAM,       USCRIPT_SINHALA};

bool is_letter_or_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Whether a zero-width non-joiner between `before` and `after` shapes the word: both are letters
// or marks of one of kNonJoinerScripts.
bool non_joiner_shapes(char32_t before, char32_t after) {
  if (!is_letter_or_mark(before) || !is_letter_or_mark(after)) return false;
  for (const UScriptCode script : kNonJoinerScripts) {
    if (uscript_hasScript(static_cast<UChar32>(before), script) &&
        uscript_hasScript(static_cast<UChar32>(after), script))
      return true;
  }
  return false;
}

// The viramas of the Indic scripts of kNonJoinerScripts: a zero-width joiner after one makes the
// half form or the ligature the word is written with (the Sinhala "Sri").
constexpr char32_t kViramas[] = {0x094D, 0x09CD, 0x0A4D, 0x0ACD, 0x0B4D, 0x0BCD,
                                 0x0C4D, 0x0CCD, 0x0D3B, 0x0D3C, 0x0D4D, 0x0DCA};

bool is_virama(char32_t c) { return std::ranges::find(kViramas, c) != std::end(kViramas); }

// A mark that combines with the character before it (categories Mn, Mc and Me).
bool is_combining_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// Whether a sequence of `len` bytes decoded to `c` spells it with more bytes than it needs.
bool is_overlong(char32_t c, std::size_t len) {
  return (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
}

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
    if (well_formed &&
        (c == '/' || c == ':' || c == '\\' || filters::is_control(c) || filters::is_line_separator(c)))
      out.push_back('_');
    else
      out.append(bytes);
    return true;
  });
  return out;
}

void walk_unseen_chars(std::string_view text, bool keep_newlines,
                       const std::function<bool(std::string_view, std::string_view, char32_t)>& draw) {
  std::size_t marks = 0;  // combining marks in a row so far
  filters::each_char(text, [&](char32_t c, std::string_view bytes, bool well_formed) {
    // Printable ASCII stands as written: most of a long text is drawn without a property lookup.
    if (c >= 0x20 && c < 0x7F && bytes.size() == 1) {
      marks = 0;
      return draw(bytes, {}, c);
    }
    char code[16];
    // The decoder takes any lead and continuation bytes: a character spelt the long way, an
    // encoded surrogate or a code past U+10FFFF is no UTF-8 all the same.
    if (well_formed &&
        (filters::is_overlong(c, bytes.size()) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF))
      well_formed = false;
    const bool mark = well_formed && filters::is_combining_mark(c);
    marks = mark ? marks + 1 : 0;
    if (!well_formed) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(code, sizeof code, "<0x%02X>",
                      static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        if (!draw(bytes.substr(i, 1), code, kNotAChar)) return false;
      }
      return true;
    }
    if (keep_newlines && c == '\n') return draw(bytes, {}, c);
    if (filters::is_control(c) || filters::is_bidi_control(c) || filters::is_line_separator(c) ||
        filters::is_invisible(c) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR ||
        (mark && marks > kPlainNameMarks)) {
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      return draw(bytes, code, c);
    }
    return draw(bytes, {}, c);
  });
}

bool is_blank_like_code(char32_t c) {
  if (c == kNotAChar || filters::is_bidi_control(c)) return false;
  return c == '\t' || filters::is_invisible(c) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string show_unseen_chars(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  // What stands as written is appended a run at a time (the pieces are the text's own bytes).
  const char* run = nullptr;
  std::size_t run_size = 0;
  walk_unseen_chars(text, keep_newlines, [&](std::string_view bytes, std::string_view code, char32_t) {
    if (code.empty() && run && run + run_size == bytes.data()) {
      run_size += bytes.size();
      return true;
    }
    if (run) out.append(run, run_size);
    run = nullptr;
    run_size = 0;
    if (code.empty()) {
      run = bytes.data();
      run_size = bytes.size();
    } else {
      out.append(code);
    }
    return true;
  });
  if (run) out.append(run, run_size);
  return out;
}

std::string keep_few_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t marks = 0;  // combining marks kept since the last character that shows
  filters::each_char(text, [&](char32_t c, std::string_view bytes, bool well_formed) {
    if (well_formed && filters::is_combining_mark(c)) {
      if (marks >= kPlainNameMarks) return true;
      ++marks;
    } else if (!well_formed || !(filters::is_invisible(c) || filters::is_bidi_control(c))) {
      // A joiner between two marks leaves them stacked on one letter: only what shows ends a run.
      marks = 0;
    }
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
    if (!well_formed ||
        !(filters::is_control(c) || filters::is_bidi_control(c) || filters::is_line_separator(c))) {
      out.append(bytes);
      ++taken;
    }
    return true;
  });
  return out;
}

namespace text_filters_detail {

// Whether chars[i], a character that shows nothing, is one an emoji sequence needs: a joiner
// between two pictographs (the first one's skin tone and presentation selector between them,
// `emoji_before`), a presentation selector right after one. Anywhere else they only hide a
// difference between two names.
template <class Chars>
bool emoji_needs(const Chars& chars, std::size_t i, bool emoji_before) {
  const char32_t c = chars[i].c;
  const bool after_pictograph = i > 0 && is_pictographic(chars[i - 1].c);
  const bool joins = c == 0x200D && emoji_before && i + 1 < chars.size() && is_pictographic(chars[i + 1].c);
  return joins || (c == 0xFE0F && after_pictograph);
}

// The characters of `text` that take_plain_name and take_plain_line keep, before either trims or
// cuts anything.
std::string plain_chars(std::string_view text) {
  // Read as text first: a byte that is no UTF-8 kept as it is could join the bytes on either side
  // of a dropped character into one of the characters dropped here.
  const std::string read = lossy_utf8(as_bytes(text));
  struct Char {
    char32_t c;
    std::string_view bytes;
  };
  std::vector<Char> chars;
  filters::each_char(read, [&](char32_t c, std::string_view bytes, bool) {
    chars.push_back({c, bytes});
    return true;
  });
  std::string kept;
  kept.reserve(read.size());
  std::size_t marks = 0;  // combining marks kept since the last other character
  // Whether what was kept last is a pictograph, or its skin tone or presentation selector.
  bool emoji_before = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].c;
    if (filters::is_control(c) || filters::is_bidi_control(c) || filters::is_line_separator(c)) continue;
    if (filters::is_invisible(c)) {
      if (!emoji_needs(chars, i, emoji_before)) continue;
      emoji_before = c == 0xFE0F;
    } else if (filters::is_combining_mark(c)) {
      emoji_before = false;
      if (marks >= kPlainNameMarks) continue;
      ++marks;
      kept.append(chars[i].bytes);
      continue;
    } else {
      emoji_before = filters::is_pictographic(c) || (emoji_before && filters::is_emoji_modifier(c));
    }
    marks = 0;
    kept.append(chars[i].bytes);
  }
  return kept;
}

// At most the first `limit` characters of `text`.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  each_char(text, [&](char32_t, std::string_view bytes, bool) {
    if (taken++ >= limit) return false;
    out.append(bytes);
    return true;
  });
  return out;
}

}  // namespace text_filters_detail

std::string drop_unseen_chars(std::string_view text) {
  struct Char {
    char32_t c;  // U+FFFD for a byte that starts no well-formed sequence
    std::string_view bytes;
    bool well_formed;
  };
  std::vector<Char> chars;
  filters::each_char(text, [&](char32_t c, std::string_view bytes, bool well_formed) {
    chars.push_back({well_formed ? c : char32_t{0xFFFD}, bytes, well_formed});
    return true;
  });
  std::string kept;
  kept.reserve(text.size());
  bool emoji_before = false;
  bool dropped = false;  // whether the character before was dropped
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& ch = chars[i];
    if (!ch.well_formed) {
      kept.append(dropped ? std::string_view("\xEF\xBF\xBD") : ch.bytes);
      dropped = emoji_before = false;
      continue;
    }
    // A file name keeps the non-joiner, and the joiner after a virama, its script spells the word
    // with: dropped, the name would read otherwise than its sender wrote it.
    const bool between = (ch.c == 0x200C || ch.c == 0x200D) && i > 0 && i + 1 < chars.size() &&
                         chars[i - 1].well_formed && chars[i + 1].well_formed &&
                         filters::non_joiner_shapes(chars[i - 1].c, chars[i + 1].c);
    const bool shapes = between && (ch.c == 0x200C || filters::is_virama(chars[i - 1].c));
    if (filters::is_bidi_control(ch.c) ||
        (filters::is_invisible(ch.c) && !shapes && !filters::emoji_needs(chars, i, emoji_before))) {
      dropped = true;
      continue;
    }
    if (filters::is_invisible(ch.c))
      emoji_before = ch.c == 0xFE0F;
    else
      emoji_before = filters::is_pictographic(ch.c) || (emoji_before && filters::is_emoji_modifier(ch.c));
    dropped = false;
    kept.append(ch.bytes);
  }
  return kept;
}

std::string take_plain_name(std::string_view text, std::size_t limit) {
  std::string out = filters::first_chars(trim_unicode_space(filters::plain_chars(text)), limit);
  out.resize(trim_unicode_space_end(out).size());
  return out;
}

std::string take_plain_line(std::string_view text, std::size_t limit) {
  std::string out = filters::first_chars(filters::plain_chars(text), limit);
  if (trim_unicode_space(out).empty()) out.clear();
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
