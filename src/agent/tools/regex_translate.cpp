#include "agent/tools/regex_translate.hpp"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "agent/tools/regex_class_set.hpp"

namespace agent::tools::regex_translate_detail {

using regex_translate::SyntaxError;

// RE2's \d, \w and \s are ASCII-only. The search speaks Unicode, so they are rewritten, in and out
// of classes, to explicit sets: \d the decimal digits (Nd), \w Alphabetic, marks, Nd, connector
// punctuation and the join controls, \s White_Space. RE2's \b and \B are ASCII too and it has no
// Unicode form: a pattern holding one finds its candidate lines with RE2, the boundaries left out
// (which only widens what matches), and confirms each on PCRE2's DFA matcher (linear in the line,
// as RE2), where a boundary is written as one-character look-arounds over the set of \w.
struct ClassTexts {
  std::string word;       // the ranges of \w, for use inside brackets
  std::string not_word;   // the ranges of \W
  std::string space;      // \s
  std::string not_space;  // \S
};

std::pair<std::string, std::string> set_and_complement(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeSet complement(set);
  complement.complement();
  complement.remove(0xD800, 0xDFFF);  // not characters of UTF-8 text
  return {regex_class_set::ranges_text(set), regex_class_set::ranges_text(complement)};
}

const ClassTexts& class_texts() {
  static const ClassTexts texts = [] {
    ClassTexts t;
    std::tie(t.word, t.not_word) = set_and_complement(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    std::tie(t.space, t.not_space) = set_and_complement(u"[[:White_Space:]]");
    return t;
  }();
  return texts;
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The code point at `i` and its length; a byte that starts no valid sequence counts as one.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(at) - i};
}

// Verbose mode: one past the white space and comments that start at `i`.
std::size_t skip_verbose_space(std::string_view p, std::size_t i) {
  while (i < p.size()) {
    if (p[i] == '#') {
      const std::size_t nl = p.find('\n', i);
      i = nl == std::string_view::npos ? p.size() : nl + 1;
      continue;
    }
    const auto [c, len] = code_point_at(p, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i += len;
  }
  return i;
}

// A counted repetition at `i` ("{"): {n}, {n,} or {n,m}; where it ends and its text (without the
// white space verbose mode allows between its parts), or the language's refusal of what RE2 would
// read as plain text.
std::expected<std::pair<std::size_t, std::string>, SyntaxError> counted_repetition(std::string_view p,
                                                                                   std::size_t i,
                                                                                   bool verbose) {
  const std::size_t n = p.size();
  std::size_t j = i + 1;
  std::string text = "{";
  const auto space = [&] {
    if (verbose) j = skip_verbose_space(p, j);
  };
  const auto decimal = [&]() -> std::expected<void, SyntaxError> {
    space();
    const std::size_t start = j;
    while (j < n && std::isdigit(static_cast<unsigned char>(p[j])) != 0) ++j;
    if (j == start) {
      if (j >= n) return std::unexpected(SyntaxError{i, n, "unclosed counted repetition"});
      return std::unexpected(SyntaxError{j, j + 1, "repetition quantifier expects a valid decimal"});
    }
    text += p.substr(start, j - start);
    space();
    return {};
  };
  if (auto d = decimal(); !d) return std::unexpected(d.error());
  if (j < n && p[j] == ',') {
    ++j;
    text += ',';
    space();
    if (j < n && p[j] != '}')
      if (auto d = decimal(); !d) return std::unexpected(d.error());
  }
  if (j >= n || p[j] != '}') return std::unexpected(SyntaxError{i, j, "unclosed counted repetition"});
  text += '}';
  return std::pair{j + 1, std::move(text)};
}

// Inline flags at `i` (just past "(?"): letters of imsUux with at most one "-", ending at ":" or
// ")". Anything else is not read here (RE2 reports it).
struct InlineFlags {
  std::string on;   // the letters before "-"
  std::string off;  // after it
  std::size_t end;  // the index of the ":" or ")"
};

std::optional<InlineFlags> inline_flags(std::string_view p, std::size_t i) {
  InlineFlags flags;
  bool negated = false;
  std::string seen;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == ':' || c == ')') {
      if (seen.empty() || (negated && flags.off.empty())) return std::nullopt;
      flags.end = i;
      return flags;
    }
    if (c == '-') {
      if (negated) return std::nullopt;
      negated = true;
      continue;
    }
    if (std::string_view("imsUux").find(c) == std::string_view::npos || seen.find(c) != std::string::npos)
      return std::nullopt;
    seen += c;
    (negated ? flags.off : flags.on) += c;
  }
  return std::nullopt;
}

}  // namespace agent::tools::regex_translate_detail

namespace agent::tools::regex_translate {

namespace td = regex_translate_detail;

std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(len, text.size() - i);
}

std::size_t ascii_class_length(std::string_view p, std::size_t i) {
  static constexpr std::array<std::string_view, 14> kAsciiClasses = {
      "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "word",  "xdigit"};
  if (!p.substr(i).starts_with("[:")) return 0;
  std::size_t j = i + 2;
  if (j < p.size() && p[j] == '^') ++j;
  const std::size_t close = p.find(":]", j);
  if (close == std::string_view::npos) return 0;
  const std::string_view name = p.substr(j, close - j);
  if (std::find(kAsciiClasses.begin(), kAsciiClasses.end(), name) == kAsciiClasses.end()) return 0;
  return close + 2 - i;
}

std::string hex_text(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  return buf;
}

std::string perl_class_in_brackets(char letter) {
  const td::ClassTexts& classes = td::class_texts();
  switch (letter) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 'w':
      return classes.word;
    case 'W':
      return classes.not_word;
    case 's':
      return classes.space;
    default:
      return classes.not_space;
  }
}

std::expected<std::pair<char32_t, std::size_t>, SyntaxError> hex_escape(std::string_view p, std::size_t i) {
  const std::size_t n = p.size();
  const std::size_t fixed = p[i + 1] == 'x' ? 2 : p[i + 1] == 'u' ? 4 : 8;
  std::size_t first = i + 2;
  std::size_t last = 0;  // one past the digits
  std::size_t end = 0;   // one past the escape
  if (first < n && p[first] == '{') {
    ++first;
    last = first;
    while (last < n && p[last] != '}') {
      if (!td::hex_digit(p[last]))
        return std::unexpected(SyntaxError{last, last + 1, "invalid hexadecimal digit"});
      ++last;
    }
    if (last >= n) return std::unexpected(SyntaxError{i, n, "unclosed hexadecimal literal"});
    if (last == first) return std::unexpected(SyntaxError{i, last + 1, "hexadecimal literal is empty"});
    end = last + 1;
  } else {
    last = first;
    while (last < n && last - first < fixed) {
      if (!td::hex_digit(p[last]))
        return std::unexpected(SyntaxError{last, last + 1, "invalid hexadecimal digit"});
      ++last;
    }
    if (last - first < fixed)
      return std::unexpected(
          SyntaxError{i, n, "incomplete escape sequence, reached end of pattern prematurely"});
    end = last;
  }
  unsigned long value = 0;
  for (char c : p.substr(first, last - first)) {
    value = value * 16 +
            static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                           ? c - '0'
                                           : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    if (value > 0x10FFFF) break;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::unexpected(SyntaxError{i, end, "hexadecimal literal is not a Unicode scalar value"});
  return std::pair{static_cast<char32_t>(value), end};
}

ClassShape class_shape(std::string_view p, std::size_t i) {
  ClassShape shape;
  const std::size_t n = p.size();
  int depth = 0;
  std::size_t j = i;
  // At a "[" that opens a class: its "^", leading "-" and a first "]" are members.
  const auto open = [&] {
    ++depth;
    ++j;
    if (j < n && p[j] == '^') ++j;
    std::size_t dashes = 0;
    while (j < n && p[j] == '-') ++j, ++dashes;
    if (dashes >= 2) shape.compound = true;  // RE2 would read "--x" as a range from "-"
    if (dashes == 0 && j < n && p[j] == ']') ++j;
  };
  open();
  while (j < n) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 >= n) return shape;
      const char e = p[j + 1];
      j += 1 + utf8_length_at(p, j + 1);
      if (std::string_view("pPxuU").find(e) != std::string_view::npos && j < n && p[j] == '{') {
        const std::size_t close = p.find('}', j);
        if (close == std::string_view::npos) return shape;
        j = close + 1;
      }
      continue;
    }
    if (c == '[') {
      if (const std::size_t len = ascii_class_length(p, j); len > 0) {
        j += len;
        continue;
      }
      shape.compound = true;
      open();
      continue;
    }
    if (c == ']') {
      ++j;
      if (--depth == 0) {
        shape.end = j;
        return shape;
      }
      continue;
    }
    const std::string_view rest = p.substr(j);
    if (rest.starts_with("&&") || rest.starts_with("--") || rest.starts_with("~~")) {
      shape.compound = true;
      j += 2;
      continue;
    }
    j += utf8_length_at(p, j);
  }
  return shape;
}

std::expected<Translation, SyntaxError> translate(std::string_view p, bool ignore_case) {
  const td::ClassTexts& classes = td::class_texts();
  Translation out;
  auto both = [&](std::string_view text) {
    out.line += text;
    out.buffer += text;
    out.boundary += text;
  };
  // The flags that change how the pattern is read here: verbose mode, and case folding (for the
  // classes computed here). Each group restores the flags outside it.
  struct Flags {
    bool verbose = false;
    bool fold = false;
  };
  Flags flags{false, ignore_case};
  std::vector<Flags> outer;
  bool in_class = false;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (flags.verbose && !in_class) {
      const std::size_t next = td::skip_verbose_space(p, i);
      if (next != i) {
        i = next;
        continue;
      }
    }
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char e = p[i + 1];
      const std::size_t esc_len = 1 + utf8_length_at(p, i + 1);
      if (e >= '0' && e <= '9')
        return std::unexpected(SyntaxError{i, i + 2, "backreferences are not supported"});
      if (e == 'Q' || e == 'E' || e == 'C')
        return std::unexpected(SyntaxError{i, i + 2, "unrecognized escape sequence"});
      if (e == 'u' || e == 'U' || (e == 'x' && i + 2 < n && p[i + 2] == '{')) {
        auto escape = hex_escape(p, i);
        if (!escape) return std::unexpected(escape.error());
        both(hex_text(escape->first));
        i = escape->second;
        continue;
      }
      // A Unicode class by name goes on whole: its braces are no counted repetition.
      if ((e == 'p' || e == 'P') && i + 2 < n && p[i + 2] == '{') {
        const std::size_t close = p.find('}', i + 3);
        const std::size_t end = close == std::string_view::npos ? n : close + 1;
        both(p.substr(i, end - i));
        i = end;
        continue;
      }
      switch (e) {
        case 'b':
        case 'B':
          if (in_class) {
            both(p.substr(i, 2));
            break;
          }
          // Candidates ignore the boundary; PCRE2 checks it on the set of \w, one character on
          // each side.
          out.has_boundary = true;
          out.line += p.substr(i, 2);
          {
            const std::string w = "[" + classes.word + "]";
            out.boundary += e == 'b' ? "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))"
                                     : "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
          }
          break;
        case 'd':
        case 'D':
          both(perl_class_in_brackets(e));
          break;
        case 'w':
        case 's':
          both(in_class ? perl_class_in_brackets(e) : "[" + perl_class_in_brackets(e) + "]");
          break;
        case 'W':
        case 'S':
          // Outside brackets, the complement is RE2's negation of the class.
          both(in_class ? perl_class_in_brackets(e)
                        : "[^" + perl_class_in_brackets(static_cast<char>(std::tolower(e))) + "]");
          break;
        case 'A':
          out.line += "\\A";
          out.boundary += "\\A";
          out.buffer += in_class ? "\\A" : "(?m:^)";
          break;
        case 'z':
          out.line += "\\z";
          out.boundary += "\\z";
          out.buffer += in_class ? "\\z" : "(?:\\r?(?m:$))";
          break;
        default:
          both(p.substr(i, esc_len));
          break;
      }
      i += esc_len;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        const std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          both(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      const std::size_t len = utf8_length_at(p, i);
      both(p.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '[': {
        if (class_shape(p, i).compound) {
          auto computed = regex_class_set::compound_class(p, i, flags.fold);
          if (!computed) return std::unexpected(computed.error());
          both(computed->text);
          i = computed->end;
          continue;
        }
        in_class = true;
        std::size_t j = i + 1;
        if (j < n && p[j] == '^') ++j;
        if (j < n && p[j] == ']') ++j;  // a "]" first in the class is a member
        both(p.substr(i, j - i));
        i = j;
        continue;
      }
      case '(': {
        const std::size_t j = flags.verbose ? td::skip_verbose_space(p, i + 1) : i + 1;
        const std::string_view rest = p.substr(j);
        if (rest.starts_with("?=") || rest.starts_with("?!")) {
          return std::unexpected(
              SyntaxError{i, j + 2, "look-around, including look-ahead and look-behind, is not supported"});
        }
        if (rest.starts_with("?<=") || rest.starts_with("?<!")) {
          return std::unexpected(
              SyntaxError{i, j + 3, "look-around, including look-ahead and look-behind, is not supported"});
        }
        if (rest.starts_with("?<")) {  // a named group in the other spelling
          outer.push_back(flags);
          both("(?P<");
          i = j + 2;
          continue;
        }
        if (rest.starts_with("?")) {
          if (auto set = td::inline_flags(p, j + 1)) {
            Flags inner = flags;
            for (char f : set->on) {
              if (f == 'x') inner.verbose = true;
              if (f == 'i') inner.fold = true;
            }
            for (char f : set->off) {
              if (f == 'x') inner.verbose = false;
              if (f == 'i') inner.fold = false;
            }
            // RE2 has no x flag: it is left out, and nothing is left of flags that were only x.
            std::erase(set->on, 'x');
            std::erase(set->off, 'x');
            const bool scoped = p[set->end] == ':';
            std::string text = set->off.empty() ? set->on : set->on + "-" + set->off;
            if (!text.empty() || scoped) both("(?" + text + (scoped ? ":" : ")"));
            if (scoped) outer.push_back(flags);
            flags = inner;
            i = set->end + 1;
            continue;
          }
        }
        outer.push_back(flags);
        both("(");
        i = j;
        continue;
      }
      case ')':
        if (!outer.empty()) {
          flags = outer.back();
          outer.pop_back();
        }
        both(")");
        break;
      case '^':
        out.line += "^";
        out.boundary += "^";
        out.buffer += "(?m:^)";
        break;
      case '$':
        // At the end of a line's text, which in the buffer may still be followed by the "\r" of
        // a "\r\n" ending. (PCRE2's "$" would also match before a final "\n", which a line has not.)
        out.line += "$";
        out.boundary += "$";
        out.buffer += "(?:\\r?(?m:$))";
        break;
      case '{': {
        auto repetition = td::counted_repetition(p, i, flags.verbose);
        if (!repetition) return std::unexpected(repetition.error());
        both(repetition->second);
        i = repetition->first;
        continue;
      }
      default: {
        const std::size_t len = utf8_length_at(p, i);
        both(p.substr(i, len));
        i += len;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace agent::tools::regex_translate
