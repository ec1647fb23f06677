/*
 * Checks whether a whole path matches a glob pattern. Compilation turns the pattern's code points
 * into a flat token list and rejects malformed wildcards and sets with a position, so matching
 * never has to handle a syntax error. Matching walks tokens and path together and recurses only at
 * stars, trying the rest of the pattern at one path position after another. The three-way outcome
 * of each attempt decides whether a star goes on trying.
 */
#include "agent/tools/glob_match.hpp"

#include <algorithm>

#include "agent/tools/utf8_text.hpp"

namespace agent::tools::glob_match_detail {

using Token = GlobPattern::Token;
using Kind = GlobPattern::Token::Kind;

constexpr const char* kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kRecursive = "recursive wildcards must form a single path component";
constexpr const char* kRange = "invalid range pattern";

// SubPatternMiss lets an enclosing star take more characters and try again; Match and EntireMiss
// both end its search at once.
enum class Outcome { Match, SubPatternMiss, EntireMiss };

bool is_separator(char32_t c) { return c == U'/'; }

// Reads chars[from, to) left to right. A dash makes a range only with a character on both sides:
// "a-c-e" gives the range a to c, then "-" and "e" as single members. A reversed range such as
// "z-a" is kept but contains nothing.
std::vector<GlobPattern::Range> parse_set(const std::u32string& chars, std::size_t from, std::size_t to) {
  std::vector<GlobPattern::Range> set;
  std::size_t i = from;
  while (i < to) {
    if (i + 3 <= to && chars[i + 1] == U'-') {
      set.push_back({chars[i], chars[i + 2]});
      i += 3;
    } else {
      set.push_back({chars[i], chars[i]});
      ++i;
    }
  }
  return set;
}

bool in_set(const std::vector<GlobPattern::Range>& set, char32_t c) {
  return std::ranges::any_of(set, [c](const GlobPattern::Range& r) { return r.first <= c && c <= r.last; });
}

// Matches tokens[at..] against path[pos..]. A miss because the path ran out tells the callers
// that consuming more of the path in an earlier star cannot help either.
Outcome match_from(const std::vector<Token>& tokens, std::size_t at, const std::u32string& path,
                   std::size_t pos) {
  for (std::size_t t = at; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    if (token.kind == Kind::AnySequence || token.kind == Kind::AnyRecursive) {
      // The star first tries to take nothing. Passing EntireMiss up prunes the search: for "*a*b"
      // on "aaaa" the inner star reaches the end without a "b", and the outer star stops instead
      // of trying its later positions.
      if (Outcome m = match_from(tokens, t + 1, path, pos); m != Outcome::SubPatternMiss) return m;
      while (pos < path.size()) {
        const bool separator = is_separator(path[pos++]);
        if (token.kind == Kind::AnyRecursive && !separator) continue;
        if (Outcome m = match_from(tokens, t + 1, path, pos); m != Outcome::SubPatternMiss) return m;
      }
      // The path is used up: the rest of the pattern must match the empty text.
      continue;
    }
    if (pos >= path.size()) return Outcome::EntireMiss;
    const char32_t c = path[pos++];
    bool ok = false;
    switch (token.kind) {
      case Kind::AnyChar:
        ok = true;
        break;
      case Kind::Within:
        ok = in_set(token.set, c);
        break;
      case Kind::Except:
        ok = !in_set(token.set, c);
        break;
      case Kind::Char:
        ok = c == token.c;
        break;
      default:
        break;
    }
    if (!ok) return Outcome::SubPatternMiss;
  }
  // Path left over is a miss that an earlier star may still mend: "*.rs" on "a.rs.rs" first stops
  // at position 4 of 7, then matches at the second ".rs".
  return pos == path.size() ? Outcome::Match : Outcome::SubPatternMiss;
}

}  // namespace agent::tools::glob_match_detail

namespace agent::tools {

namespace gm = glob_match_detail;

std::string GlobError::text() const {
  return "Pattern syntax error near position " + std::to_string(position) + ": " + message;
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  std::u32string chars;
  if (!decode_utf8(pattern, chars)) {
    // Arguments arrive as JSON text, which is valid UTF-8; anything else is read byte for byte.
    chars.assign(pattern.begin(), pattern.end());
  }
  GlobPattern out;
  auto& tokens = out.tokens_;
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Token::Kind::AnyChar, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      // The position is that of the third star, so "***" reports 2.
      if (count > 2) return std::unexpected(GlobError{old + 2, gm::kWildcards});
      if (count == 1) {
        tokens.push_back({Token::Kind::AnySequence, 0, {}});
        continue;
      }
      // "**" must be a whole path component: at the start or after "/", and before "/" or the end.
      if (old != 0 && !gm::is_separator(chars[old - 1]))
        return std::unexpected(GlobError{old - 1, gm::kRecursive});
      if (i < n && gm::is_separator(chars[i])) {
        ++i;
      } else if (i != n) {
        return std::unexpected(GlobError{i, gm::kRecursive});
      }
      if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRecursive)
        tokens.push_back({Token::Kind::AnyRecursive, 0, {}});
    } else if (c == U'[') {
      // The search for "]" starts one past the first member, so a set is never empty and "[!]]"
      // excludes "]". The length test comes first to keep chars[i + 1] in bounds.
      if (i + 4 <= n && chars[i + 1] == U'!') {
        const auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 3), chars.end(), U']');
        if (close != chars.end()) {
          const auto end = static_cast<std::size_t>(close - chars.begin());
          tokens.push_back({Token::Kind::Except, 0, gm::parse_set(chars, i + 2, end)});
          i = end + 1;
          continue;
        }
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        const auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 2), chars.end(), U']');
        if (close != chars.end()) {
          const auto end = static_cast<std::size_t>(close - chars.begin());
          tokens.push_back({Token::Kind::Within, 0, gm::parse_set(chars, i + 1, end)});
          i = end + 1;
          continue;
        }
      }
      return std::unexpected(GlobError{i, gm::kRange});
    } else {
      tokens.push_back({Token::Kind::Char, c, {}});
      ++i;
    }
  }
  return out;
}

// Decoding to code points makes "?" take one character even where UTF-8 uses several bytes.
bool GlobPattern::matches(std::string_view path) const {
  std::u32string chars;
  if (!decode_utf8(path, chars)) return false;
  return gm::match_from(tokens_, 0, chars, 0) == gm::Outcome::Match;
}

}  // namespace agent::tools
