/*
 * Builds text piece by piece while counting its UTF-16 units and characters, so that each drawn
 * code or notice is recorded as a range of units. `plain` does the counting, and `code` and `note`
 * go through it and then mark the stretch it added. `show_unseen_marked` feeds these from the
 * character walk. `mixes_scripts` stands apart: it classifies letters word by word and keeps no
 * marks.
 */
#include "base/shown_text.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace base {

namespace {

// UTF-16 units and characters of well-formed UTF-8.
std::pair<std::size_t, std::size_t> measure(std::string_view piece) {
  // Continuation bytes count for nothing; a lead byte of 0xF0 or more starts a four-byte
  // character, which UTF-16 holds as a surrogate pair. So "a" followed by U+1F600 gives 3 units
  // and 2 characters.
  std::size_t units = 0;
  std::size_t chars = 0;
  for (const char byte : piece) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b & 0xC0) == 0x80) continue;
    ++chars;
    units += b >= 0xF0 ? 2 : 1;
  }
  return {units, chars};
}

}  // namespace

void MarkedText::plain(std::string_view piece) {
  const auto [u, c] = measure(piece);
  text.append(piece);
  units += u;
  chars += c;
}

// Two adjoining "<U+202E>" at the start of a text give one mark, [0, 16). A notice is never
// extended, even when a code follows it directly.
void MarkedText::code(std::string_view piece) {
  const std::size_t start = units;
  plain(piece);
  if (!marks.empty() && !marks.back().note && marks.back().end == start)
    marks.back().end = units;
  else
    marks.push_back({start, units, false});
}

void MarkedText::note(std::string_view piece) {
  const std::size_t start = units;
  plain(piece);
  marks.push_back({start, units, true});
}

void MarkedText::append(const MarkedText& other) {
  // The marks are shifted by the length before the append, so this loop must run before `units`
  // grows.
  for (TextMark mark : other.marks) {
    mark.start += units;
    mark.end += units;
    marks.push_back(mark);
  }
  text += other.text;
  units += other.units;
  chars += other.chars;
}

// Relies on the marks standing in text order: those starting at or past the cut are popped from
// the back, and one that straddles it is shortened. Keeping 3 characters of "a<U+202E>" turns the
// mark [1, 9) into [1, 3).
void MarkedText::keep_first(std::size_t n) {
  if (n >= chars) return;
  std::size_t pos = 0;
  std::size_t kept_units = 0;
  for (std::size_t left = n; left > 0 && pos < text.size(); --left) {
    const auto b = static_cast<unsigned char>(text[pos]);
    kept_units += b >= 0xF0 ? 2 : 1;
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  text.resize(pos);
  units = kept_units;
  chars = n;
  while (!marks.empty() && marks.back().start >= units) marks.pop_back();
  if (!marks.empty() && marks.back().end > units) marks.back().end = units;
}

Json marks_value(const std::vector<TextMark>& marks) {
  if (marks.empty()) return nullptr;
  Json out = Json::array();
  for (const TextMark& mark : marks) out.push_back(Json::array({mark.start, mark.end, mark.note ? 1 : 0}));
  return out;
}

MarkedText show_unseen_marked(std::string_view text, bool keep_newlines) {
  MarkedText out;
  out.text.reserve(text.size());
  // What stands as written is appended a run at a time (the pieces are the text's own bytes).
  std::size_t run_start = 0;
  std::size_t run_end = 0;
  const auto flush = [&] {
    if (run_end > run_start) out.plain(text.substr(run_start, run_end - run_start));
    run_start = run_end = 0;
  };
  walk_unseen_chars(text, keep_newlines, [&](std::string_view bytes, std::string_view code, char32_t) {
    const std::size_t at = static_cast<std::size_t>(bytes.data() - text.data());
    if (code.empty()) {
      if (run_end == run_start || run_end != at) {
        flush();
        run_start = at;
      }
      run_end = at + bytes.size();
      return true;
    }
    // The pending run goes out first, or the code would land ahead of the text before it and its
    // mark would start too early.
    flush();
    out.code(code);
    return true;
  });
  flush();
  return out;
}

bool mixes_scripts(std::string_view text) {
  // Only a text with a Greek or Cyrillic letter can mix them with Latin ones: their UTF-8 starts
  // with 0xCD..0xD4 (U+0370..U+052F) or, for the extended Greek and Cyrillic blocks, 0xE1 and
  // 0xEA. Other texts are passed over at the speed of a byte search.
  bool maybe = false;
  for (const char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b >= 0xCD && b <= 0xD4) || b == 0xE1 || b == 0xEA) {
      maybe = true;
      break;
    }
  }
  if (!maybe) return false;
  bool latin = false;
  bool other = false;
  // Runs one step past the end, where nothing counts as part of a word, so that a word ending the
  // text is judged too.
  for (std::size_t pos = 0; pos <= text.size();) {
    char32_t c = 0;
    std::size_t len = 1;
    if (pos < text.size()) std::tie(c, len) = utf8_detail::decode_at(text, pos);
    const bool in_word =
        pos < text.size() && len != 0 &&
        (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (!in_word) {
      if (latin && other) return true;
      latin = other = false;
    } else {
      UErrorCode failed = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &failed);
      // Digits and marks shared between scripts set neither flag but keep the word going; a dot or
      // hyphen ends it, so a Latin label beside a Cyrillic one is not a mix.
      latin = latin || script == USCRIPT_LATIN;
      other = other || script == USCRIPT_CYRILLIC || script == USCRIPT_GREEK;
    }
    pos += len == 0 ? 1 : len;
  }
  return false;
}

}  // namespace base
