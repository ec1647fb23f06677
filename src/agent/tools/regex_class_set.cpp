#include "agent/tools/regex_class_set.hpp"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

namespace agent::tools::regex_class_set_detail {

using regex_translate::SyntaxError;

// Stretches of code points to which RE2's Unicode tables give one and the same reading (unassigned
// planes 4 to 13 and the rest of plane 14; the private-use planes). The scan text holds only the
// first code point of each.
struct Stretch {
  UChar32 first;
  UChar32 last;
};
constexpr Stretch kUniform[] = {
    {0x40000, 0xDFFFF}, {0xE1000, 0xEFFFF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}};

// Every scalar value in order (but for the stretches above), as UTF-8: the text on which a union's
// members are measured. Built once, about 1 MB.
const std::string& scan_text() {
  static const std::string text = [] {
    std::string out;
    out.reserve(1 << 20);
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      if (c == 0xD800) c = 0xE000;
      for (const Stretch& s : kUniform)
        if (c == s.first + 1) c = s.last + 1;
      char buf[4];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, c);
      out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
  }();
  return text;
}

UChar32 decode_at(const std::string& text, std::size_t i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
  return c;
}

struct EngineError {
  std::string reason;
  std::string arg;  // the part of the pattern RE2 names, if any
};

std::unique_ptr<re2::RE2> run_of(const std::string& members, bool negated, bool fold) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!fold);
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>((negated ? "[^" : "[") + members + "]+", options);
}

// The characters RE2 matches with the class `[members]` (folded when `fold`): the scan text is
// walked in alternating runs of characters in the class and not in it (anchored matches, which
// cost no more than the run they read).
std::expected<icu::UnicodeSet, EngineError> measure(const std::string& members, bool fold) {
  const auto inside = run_of(members, false, fold);
  if (!inside->ok()) {
    std::string reason = inside->error();
    const std::string suffix = ": " + inside->error_arg();
    if (!inside->error_arg().empty() && reason.ends_with(suffix))
      reason.resize(reason.size() - suffix.size());
    return std::unexpected(EngineError{std::move(reason), inside->error_arg()});
  }
  const auto outside = run_of(members, true, fold);
  const std::string& text = scan_text();
  const re2::StringPiece whole(text);
  icu::UnicodeSet set;
  std::size_t pos = 0;
  re2::StringPiece run;
  while (pos < text.size()) {
    if (inside->Match(whole, pos, text.size(), re2::RE2::ANCHOR_START, &run, 1)) {
      const std::size_t end = pos + run.size();
      std::size_t last_at = end - 1;
      while ((static_cast<unsigned char>(text[last_at]) & 0xC0) == 0x80) --last_at;
      UChar32 last = decode_at(text, last_at);
      for (const Stretch& s : kUniform)
        if (last == s.first) last = s.last;
      set.add(decode_at(text, pos), last);
      pos = end;
    } else if (outside->ok() && outside->Match(whole, pos, text.size(), re2::RE2::ANCHOR_START, &run, 1)) {
      pos += run.size();
    } else {
      break;  // not reached: every character is in the class or not
    }
  }
  return set;
}

enum class Op { Intersection, Difference, SymmetricDifference };

icu::UnicodeSet apply(Op op, icu::UnicodeSet lhs, const icu::UnicodeSet& rhs) {
  switch (op) {
    case Op::Intersection:
      lhs.retainAll(rhs);
      break;
    case Op::Difference:
      lhs.removeAll(rhs);
      break;
    case Op::SymmetricDifference:
      lhs.complementAll(rhs);
      break;
  }
  return lhs;
}

// Deeper nesting is refused, so that reading a class never runs out of stack.
constexpr int kNestLimit = 250;

// One member of a class: a character, or a class such as \p{Greek} in RE2's words.
struct Member {
  std::optional<UChar32> character;
  std::string text;
  std::size_t start;
};

class ClassReader {
 public:
  ClassReader(std::string_view pattern, std::size_t i, bool fold) : p_(pattern), fold_(fold), i_(i) {}

  // The class opening at `i_` ("["); leaves `i_` past its "]".
  std::expected<icu::UnicodeSet, SyntaxError> bracketed(int depth) {
    const std::size_t open = i_;
    if (depth > kNestLimit) {
      return std::unexpected(SyntaxError{
          open, open + 1,
          "exceed the maximum number of nested parentheses/brackets (" + std::to_string(kNestLimit) + ")"});
    }
    ++i_;
    const bool negated = i_ < p_.size() && p_[i_] == '^';
    if (negated) ++i_;
    Union current{i_};
    for (; i_ < p_.size() && p_[i_] == '-'; ++i_) add_character(current, '-');
    if (current.empty() && i_ < p_.size() && p_[i_] == ']') {
      add_character(current, ']');
      ++i_;
    }
    std::optional<icu::UnicodeSet> lhs;  // what the operators so far have made
    Op op = Op::Intersection;
    while (true) {
      if (i_ >= p_.size()) return std::unexpected(SyntaxError{open, p_.size(), "unclosed character class"});
      const std::string_view rest = p_.substr(i_);
      const bool closing = rest[0] == ']';
      std::optional<Op> next;
      if (rest.starts_with("&&")) next = Op::Intersection;
      if (rest.starts_with("--")) next = Op::Difference;
      if (rest.starts_with("~~")) next = Op::SymmetricDifference;
      if (closing || next) {
        auto rhs = members_of(current);
        if (!rhs) return std::unexpected(rhs.error());
        icu::UnicodeSet made = lhs ? apply(op, std::move(*lhs), *rhs) : std::move(*rhs);
        i_ += closing ? 1 : 2;
        if (closing) {
          if (negated) {
            made.complement();
            made.remove(0xD800, 0xDFFF);
          }
          return made;
        }
        lhs = std::move(made);
        op = *next;
        current = Union{i_};
        continue;
      }
      if (rest[0] == '[') {
        if (const std::size_t len = regex_translate::ascii_class_length(p_, i_); len > 0) {
          current.members += rest.substr(0, len);
          current.measured = true;
          i_ += len;
          continue;
        }
        auto nested = bracketed(depth + 1);
        if (!nested) return std::unexpected(nested.error());
        current.nested.addAll(*nested);
        current.has_nested = true;
        continue;
      }
      if (auto range = read_range(current); !range) return std::unexpected(range.error());
    }
  }

  std::size_t position() const { return i_; }

 private:
  // The members between two operators (or brackets).
  struct Union {
    std::size_t start;
    std::string members;         // in RE2's words, for measuring
    icu::UnicodeSet characters;  // the characters and ranges among them
    icu::UnicodeSet nested;      // the union of the nested classes among them
    bool measured = false;       // whether a member needs RE2's tables
    bool has_nested = false;
    bool empty() const { return members.empty() && !has_nested; }
  };

  static void add_character(Union& u, UChar32 c) {
    u.members += regex_translate::hex_text(static_cast<char32_t>(c));
    u.characters.add(c);
  }

  std::expected<icu::UnicodeSet, SyntaxError> members_of(const Union& u) const {
    icu::UnicodeSet set = u.nested;
    if (u.members.empty()) return set;
    if (!u.measured && !fold_) {
      set.addAll(u.characters);
      return set;
    }
    auto measured = measure(u.members, fold_);
    if (!measured) {
      const std::size_t at =
          measured.error().arg.empty() ? std::string_view::npos : p_.find(measured.error().arg, u.start);
      if (at != std::string_view::npos)
        return std::unexpected(SyntaxError{at, at + measured.error().arg.size(), measured.error().reason});
      return std::unexpected(SyntaxError{u.start, i_, measured.error().reason});
    }
    set.addAll(*measured);
    return set;
  }

  // A member, or a range of two characters ("a-z"), at `i_`.
  std::expected<void, SyntaxError> read_range(Union& u) {
    auto first = read_member();
    if (!first) return std::unexpected(first.error());
    const std::size_t n = p_.size();
    if (i_ + 1 < n && p_[i_] == '-' && p_[i_ + 1] != ']' && p_[i_ + 1] != '-') {
      ++i_;
      auto last = read_member();
      if (!last) return std::unexpected(last.error());
      if (!first->character || !last->character)
        return std::unexpected(SyntaxError{first->start, i_, "invalid range boundary, must be a literal"});
      if (*first->character > *last->character) {
        return std::unexpected(
            SyntaxError{first->start, i_, "invalid character class range, the start must be <= the end"});
      }
      u.members += regex_translate::hex_text(static_cast<char32_t>(*first->character)) + "-" +
                   regex_translate::hex_text(static_cast<char32_t>(*last->character));
      u.characters.add(*first->character, *last->character);
      return {};
    }
    if (first->character) {
      add_character(u, *first->character);
    } else {
      u.members += first->text;
      u.measured = true;
    }
    return {};
  }

  std::expected<Member, SyntaxError> read_member() {
    const std::size_t start = i_;
    const std::size_t n = p_.size();
    if (p_[i_] != '\\') {
      int32_t at = static_cast<int32_t>(i_);
      UChar32 c = 0;
      U8_NEXT(p_.data(), at, static_cast<int32_t>(n), c);
      i_ = static_cast<std::size_t>(at);
      if (c < 0) return std::unexpected(SyntaxError{start, i_, "invalid UTF-8"});
      return Member{c, {}, start};
    }
    if (i_ + 1 >= n) {
      return std::unexpected(
          SyntaxError{start, n, "incomplete escape sequence, reached end of pattern prematurely"});
    }
    const char e = p_[i_ + 1];
    if (e >= '0' && e <= '9')
      return std::unexpected(SyntaxError{start, start + 2, "backreferences are not supported"});
    switch (e) {
      case 'x':
      case 'u':
      case 'U': {
        auto escape = regex_translate::hex_escape(p_, i_);
        if (!escape) return std::unexpected(escape.error());
        i_ = escape->second;
        return Member{static_cast<UChar32>(escape->first), {}, start};
      }
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        i_ += 2;
        return Member{std::nullopt, regex_translate::perl_class_in_brackets(e), start};
      case 'p':
      case 'P': {
        std::size_t end = i_ + 2;
        if (end < n && p_[end] == '{') {
          const std::size_t close = p_.find('}', end);
          if (close == std::string_view::npos) {
            return std::unexpected(
                SyntaxError{start, n, "incomplete escape sequence, reached end of pattern prematurely"});
          }
          end = close + 1;
        } else if (end < n) {
          end += regex_translate::utf8_length_at(p_, end);
        } else {
          return std::unexpected(
              SyntaxError{start, n, "incomplete escape sequence, reached end of pattern prematurely"});
        }
        i_ = end;
        return Member{std::nullopt, std::string(p_.substr(start, end - start)), start};
      }
      case 'n':
        return simple(start, '\n');
      case 't':
        return simple(start, '\t');
      case 'r':
        return simple(start, '\r');
      case 'f':
        return simple(start, '\f');
      case 'v':
        return simple(start, '\v');
      case 'a':
        return simple(start, '\a');
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        return std::unexpected(
            SyntaxError{start, start + 2, "invalid escape sequence found in character class"});
      default:
        break;
    }
    // Any other ASCII character that is not a letter or digit stands for itself.
    const auto u = static_cast<unsigned char>(e);
    if (u < 0x80 && std::isalnum(u) == 0) return simple(start, e);
    return std::unexpected(SyntaxError{start, start + 1 + regex_translate::utf8_length_at(p_, start + 1),
                                       "unrecognized escape sequence"});
  }

  Member simple(std::size_t start, char c) {
    i_ = start + 2;
    return Member{static_cast<UChar32>(static_cast<unsigned char>(c)), {}, start};
  }

  std::string_view p_;
  bool fold_;
  std::size_t i_;
};

}  // namespace agent::tools::regex_class_set_detail

namespace agent::tools::regex_class_set {

namespace cd = regex_class_set_detail;

std::string ranges_text(const icu::UnicodeSet& set) {
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const auto first = static_cast<char32_t>(set.getRangeStart(i));
    const auto last = static_cast<char32_t>(set.getRangeEnd(i));
    out += regex_translate::hex_text(first);
    if (first != last) out += "-" + regex_translate::hex_text(last);
  }
  return out;
}

std::expected<CompoundClass, regex_translate::SyntaxError> compound_class(std::string_view pattern,
                                                                          std::size_t i, bool fold) {
  cd::ClassReader reader(pattern, i, fold);
  auto set = reader.bracketed(1);
  if (!set) return std::unexpected(set.error());
  // A class without characters never matches; RE2 has no empty brackets, but their complement.
  std::string text = set->isEmpty() ? "[^\\x{0}-\\x{10FFFF}]" : "[" + ranges_text(*set) + "]";
  return CompoundClass{std::move(text), reader.position()};
}

}  // namespace agent::tools::regex_class_set
