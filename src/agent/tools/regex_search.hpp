// Regular expressions of the grep tool, on RE2: UTF-8, an optional case-insensitive switch, and
// a compiled-size limit of 10485760 bytes. Each line of a file is matched by itself (unanchored;
// "^" and "$" at the line's ends), but a file is searched as one buffer: a second, looser form of
// the expression finds candidate lines there, and each candidate is confirmed on its own line, so
// the lines reported are exactly those a line-by-line match would report. When every match must
// hold one of a few fixed texts (a plain literal, "\w+Handler", "apricot|damson"), candidate
// lines are those holding one. Word boundaries are Unicode's: lines of a pattern holding \b or \B are
// confirmed on PCRE2's DFA matcher. The pattern language itself (verbose mode, compound classes,
// what is refused) is read by regex_translate.hpp.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/literal_scan.hpp"

namespace re2 {
class RE2;
}

namespace agent::tools {

inline constexpr std::int64_t kRegexSizeLimit = 10485760;

class LineRegex {
 public:
  // The error is the engine's report: "regex parse error:" with the pattern, a caret line and
  // "error: {reason}", or "Compiled regex exceeds size limit of 10485760 bytes.".
  static std::expected<LineRegex, std::string> compile(std::string_view pattern, bool ignore_case);

  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;
  ~LineRegex();

  // The same expression compiled once more, for another thread: the engines keep caches that
  // threads sharing one matcher would queue for.
  LineRegex another() const;

  // Whether the expression matches anywhere in `line` (a line without its ending).
  bool matches_line(std::string_view line) const;

  // Calls `on_line` with the number (from 1) and text of every matching line of `text`, in order,
  // until it answers false. Lines end at "\n"; a "\r" right before it belongs to the ending; the
  // piece after the last "\n" is a line only when it is not empty.
  void each_matching_line(std::string_view text,
                          const std::function<bool(std::size_t, std::string_view)>& on_line) const;

 private:
  LineRegex() = default;
  std::string pattern_;
  bool ignore_case_ = false;
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> buffer_;
  std::optional<LiteralScan> required_;  // finds the texts of which every match holds one
  struct BoundaryForm;                   // PCRE2's form of a pattern with word boundaries
  std::unique_ptr<BoundaryForm> boundary_;
};

// A text that every match of `pattern` (matched case-sensitively) must hold: the longest run of
// plain characters in the pattern's top-level sequence. Empty when there is none or the pattern is
// beyond this simple reading (alternation at the top, inline flags).
std::string required_literal(std::string_view pattern);

// Texts of which every match of `pattern` holds at least one: the required literal of each
// top-level alternative. Empty when an alternative has none.
std::vector<std::string> required_alternatives(std::string_view pattern);

}  // namespace agent::tools
