/*
 * Compiles one pattern into several matchers and runs them over a text line by line. Two of them,
 * the literal scan and the whole-buffer RE2 form, only propose lines; matches_line decides, on the
 * line without its ending. A proposer may therefore be too wide, but it must not skip a line that
 * matches, because nothing later would find it. The helpers that read required texts out of a
 * pattern follow the same rule and give up with an empty result when unsure. Errors are reported
 * against the pattern as the user typed it, not against its translated forms.
 */
#include "agent/tools/regex_search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "agent/tools/regex_translate.hpp"
#include "agent/tools/utf8_text.hpp"

namespace agent::tools::regex_search_detail {

// RE2 gives two thirds of max_mem to the forward program and counts a quarter of that as room
// for instructions; six times the limit lets the program itself grow to the limit.
constexpr std::int64_t kMaxMem = kRegexSizeLimit * 6;

using regex_translate::SyntaxError;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts once
// and the carets line up with characters, not bytes.
std::size_t chars_in(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// "regex parse error:", the pattern indented by four blanks (numbered lines when it has several),
// carets under the offending part, and "error: {reason}".
std::string parse_error_report(std::string_view pattern, const SyntaxError& error) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = pattern.find('\n', start);
    lines.push_back(
        pattern.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const bool numbered = lines.size() > 1;
  const std::size_t width = std::to_string(lines.size()).size();
  std::string out = "regex parse error:\n";
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string prefix = "    ";
    if (numbered) {
      const std::string number = std::to_string(k + 1);
      prefix += std::string(width - number.size(), ' ') + number + ": ";
    }
    out += prefix;
    out += lines[k];
    out += '\n';
    const std::size_t line_end = line_start + lines[k].size();
    // A start equal to line_end, on the newline or at the pattern's end, still belongs to this
    // line. The next line starts one past it, so a position gets carets under one line only.
    if (error.start >= line_start && (error.start <= line_end)) {
      const std::size_t col = chars_in(pattern.substr(line_start, error.start - line_start));
      // A span that runs over several lines is cut at the end of its first line, and an empty one
      // still gets one caret. For "ab(?=c)" the span is 2 to 5: four blanks of prefix plus two of
      // column, then "^^^".
      const std::size_t span_end = std::min(error.end, line_end);
      const std::size_t carets =
          std::max<std::size_t>(1, chars_in(pattern.substr(error.start, span_end - error.start)));
      out += std::string(prefix.size() + col, ' ') + std::string(carets, '^') + '\n';
    }
    line_start = line_end + 1;
  }
  out += "error: ";
  out += error.reason;
  return out;
}

std::unique_ptr<re2::RE2> build(const std::string& text, bool ignore_case) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!ignore_case);
  options.set_max_mem(kMaxMem);
  // Failures reach the caller through ok() and error(), so RE2's own logging is switched off.
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(text, options);
}

// RE2's report for a pattern it refused, in the parse-error form.
std::string engine_error_report(std::string_view pattern, const re2::RE2& re) {
  // Size is a property of the whole program, so this report has no carets.
  if (re.error_code() == re2::RE2::ErrorPatternTooLarge) {
    return "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
  }
  std::string reason = re.error();
  const std::string& arg = re.error_arg();
  const std::string suffix = ": " + arg;
  // RE2 appends the offending text to its message; it is cut off here because the carets already
  // point at it.
  if (!arg.empty() && reason.ends_with(suffix)) reason.resize(reason.size() - suffix.size());
  // RE2 saw the translated text, so its argument need not occur in the user's pattern. When it
  // does, the first occurrence is marked; otherwise the whole pattern is.
  const std::size_t at = arg.empty() ? std::string_view::npos : pattern.find(arg);
  if (at != std::string_view::npos) return parse_error_report(pattern, {at, at + arg.size(), reason});
  return parse_error_report(pattern, {0, pattern.size(), reason});
}

// The candidate lines of `text` from `pos` on that hold `literal`, confirmed one by one.
template <class Confirm>
void each_line_holding(std::string_view text, const LiteralScan& scan, Confirm&& confirm) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t line = 1;
  while (pos < n) {
    const std::size_t at = scan.find(text, pos);
    if (at == std::string_view::npos) return;
    // pos is the start of a line on each pass, so without a newline between pos and the hit, the
    // hit's line starts at pos.
    std::size_t line_start = pos;
    if (const void* nl = ::memrchr(text.data() + pos, '\n', at - pos); nl != nullptr) {
      line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      // Only the newlines skipped since pos are counted, which keeps numbering linear over the
      // whole text.
      line += count_newlines(text.substr(pos, line_start - pos));
    }
    const void* nl = std::memchr(text.data() + at, '\n', n - at);
    const std::size_t line_end =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : n;
    // confirm answers false to stop the scan, not to reject the line.
    if (!confirm(line, line_start, line_end)) return;
    if (line_end >= n) return;
    pos = line_end + 1;
    ++line;
  }
}

// PCRE2 objects come from a C API and must go back through its own free functions; these deleters
// let unique_ptr do that.
struct PcreCodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct PcreMatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// DFA workspace: enough for most patterns, grown when PCRE2 asks for more.
constexpr std::size_t kDfaWorkspace = 1024;
// Growing fourfold from 1024 reaches this cap exactly, after six steps (4194304 ints).
constexpr std::size_t kDfaWorkspaceMax = std::size_t{1} << 22;

}  // namespace agent::tools::regex_search_detail

namespace agent::tools {

// Kept out of the header so that its users need not include PCRE2.
struct LineRegex::BoundaryForm {
  std::unique_ptr<pcre2_code, regex_search_detail::PcreCodeFree> code;
};

}  // namespace agent::tools

namespace agent::tools {

namespace rs = regex_search_detail;

std::expected<LineRegex, std::string> LineRegex::compile(std::string_view pattern, bool ignore_case) {
  auto translated = regex_translate::translate(pattern, ignore_case);
  if (!translated) return std::unexpected(rs::parse_error_report(pattern, translated.error()));
  LineRegex out;
  // The untranslated text is kept because another() sends it through the whole of compile again.
  out.pattern_ = std::string(pattern);
  out.ignore_case_ = ignore_case;
  // The line form is built before the buffer form, so a pattern RE2 refuses is reported from the
  // form closer to what was typed.
  out.line_ = rs::build(translated->line, ignore_case);
  if (!out.line_->ok()) return std::unexpected(rs::engine_error_report(pattern, *out.line_));
  out.buffer_ = rs::build(translated->buffer, ignore_case);
  if (!out.buffer_->ok()) return std::unexpected(rs::engine_error_report(pattern, *out.buffer_));
  if (translated->has_boundary) {
    int code = 0;
    // pcre2_compile requires this pointer, but the offset counts in the boundary form, so the
    // report below marks the whole pattern instead.
    PCRE2_SIZE offset = 0;
    const std::uint32_t options = PCRE2_UTF | (ignore_case ? PCRE2_CASELESS : 0u);
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->boundary.data()),
                                         translated->boundary.size(), options, &code, &offset, nullptr);
    if (compiled == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      return std::unexpected(rs::parse_error_report(
          pattern, {0, pattern.size(), std::string(reinterpret_cast<const char*>(message))}));
    }
    out.boundary_ = std::make_unique<BoundaryForm>();
    out.boundary_->code.reset(compiled);
  }
  // Read from the original pattern, so the required texts are the characters as typed; ignore_case
  // goes along so that the scan folds as the engines do.
  out.required_ = LiteralScan::make(required_alternatives(pattern), ignore_case);
  return out;
}

LineRegex LineRegex::another() const {
  // It compiled once, so it compiles again.
  return std::move(*compile(pattern_, ignore_case_));
}

// Defaulted here because the header only forward-declares RE2 and BoundaryForm, and unique_ptr
// needs the complete types to destroy them.
LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;
LineRegex::~LineRegex() = default;

bool LineRegex::matches_line(std::string_view line) const {
  // The boundary form must take precedence: the line form keeps RE2's ASCII \b, which would let
  // "\bx" match in "éx", although é is a word character here.
  if (boundary_) {
    std::unique_ptr<pcre2_match_data, rs::PcreMatchDataFree> data(pcre2_match_data_create(1, nullptr));
    std::vector<int> workspace(rs::kDfaWorkspace);
    while (true) {
      // A line that is not UTF-8 answers an error: no match.
      const int rc =
          pcre2_dfa_match(boundary_->code.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                          data.get(), nullptr, workspace.data(), workspace.size());
      // Too small a workspace is no answer about the line, so the match is retried with a larger
      // one. At the cap the error falls through and counts as no match.
      if (rc == PCRE2_ERROR_DFA_WSSIZE && workspace.size() < rs::kDfaWorkspaceMax) {
        workspace.resize(workspace.size() * 4);
        continue;
      }
      // Zero is a match too: it means that more matches were found than the single offset pair can
      // hold. No match and errors are negative.
      return rc >= 0;
    }
  }
  return line_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED,
                      nullptr, 0);
}

void LineRegex::each_matching_line(std::string_view text,
                                   const std::function<bool(std::size_t, std::string_view)>& on_line) const {
  const std::size_t n = text.size();
  if (required_) {
    rs::each_line_holding(text, *required_, [&](std::size_t line, std::size_t start, std::size_t end) {
      std::string_view content = text.substr(start, end - start);
      // Without a "\n" after it, a final "\r" is part of the line's text and stays.
      if (end < n && content.ends_with('\r')) content.remove_suffix(1);
      // A line that fails confirmation answers true, so the scan goes on; only on_line can end it.
      return !matches_line(content) || on_line(line, content);
    });
    return;
  }
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;   // always the start of a line
  std::size_t line = 1;  // the number of the line that starts at pos
  while (pos < n) {
    re2::StringPiece found;
    if (!buffer_->Match(whole, pos, n, re2::RE2::UNANCHORED, &found, 1)) return;
    // found points into text itself, so the pointer difference is the candidate's offset.
    const auto at = static_cast<std::size_t>(found.data() - text.data());
    // After a final "\n" there is no line.
    if (at == n && text[n - 1] == '\n') return;
    // The line holding the candidate's start: a "\n" at `at` ends that line.
    std::size_t line_start = pos;
    if (at > pos) {
      const void* nl = ::memrchr(text.data() + pos, '\n', at - pos);
      if (nl != nullptr) {
        line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        line += count_newlines(text.substr(pos, line_start - pos));
      }
    }
    const void* nl = at < n ? std::memchr(text.data() + at, '\n', n - at) : nullptr;
    const std::size_t line_end =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : n;
    std::string_view content = text.substr(line_start, line_end - line_start);
    if (line_end < n && content.ends_with('\r')) content.remove_suffix(1);
    if (matches_line(content) && !on_line(line, content)) return;
    if (line_end >= n) return;
    pos = line_end + 1;
    ++line;
  }
}

std::string required_literal(std::string_view p) {
  // This also catches an escaped "\(?", which costs only the faster scan, not a match.
  if (p.find("(?") != std::string_view::npos) return {};
  std::string best;
  std::string run;
  auto finish = [&] {
    // The first of several equally long runs is kept.
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    // One plain character (the bytes of one UTF-8 sequence, or an escaped punctuation mark), if any.
    std::string_view plain;
    std::size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= n) return {};
      const char e = p[i + 1];
      next = i + 2;
      // An escaped punctuation mark stands for itself, so "\." adds "." to the run. Escapes such
      // as \d or \b add nothing and end it.
      if (std::ispunct(static_cast<unsigned char>(e)) != 0) {
        plain = p.substr(i + 1, 1);
      } else if (e == 'p' || e == 'P' || e == 'x' || e == 'u' || e == 'U') {
        if (i + 2 < n && p[i + 2] == '{') {
          const std::size_t close = p.find('}', i + 2);
          if (close == std::string_view::npos) return {};
          next = close + 1;
        } else {
          // \pL; \x, \u and \U take two, four and eight hex digits.
          next = i + (e == 'x' ? 4 : e == 'u' ? 6 : e == 'U' ? 10 : 3);
        }
      }
    } else if (c == '[') {
      // The class is skipped whole, so a ")" or "|" among its members does not disturb the depth
      // or look like an alternation.
      const std::size_t end = regex_translate::class_shape(p, i).end;
      if (end == std::string_view::npos) return {};
      next = end;
    } else if (c == '{') {
      const std::size_t close = p.find('}', i);
      if (close == std::string_view::npos) return {};
      next = close + 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|') {
      // Either side of a top-level "|" may match alone, so neither side's text is required.
      if (depth == 0) return {};
    } else if (std::string_view(".^$*+?").find(c) == std::string_view::npos) {
      // Taking the whole UTF-8 sequence makes a following quantifier apply to all of it: "é?"
      // drops both bytes, not just the last.
      next = std::min(n, i + regex_translate::utf8_length_at(p, i));
      plain = p.substr(i, next - i);
    }
    next = std::min(next, n);
    // Only plain characters of the top level count; a quantifier after one makes it optional or
    // repeated, which ends the run before it.
    if (depth > 0 || plain.empty() ||
        (next < n && std::string_view("*+?{").find(p[next]) != std::string_view::npos)) {
      // "colou?r" yields "colo": the "u" is followed by "?", so it ends the run and is left out,
      // and the later "r" is shorter. In "ab+c" the "b" is dropped as well, which only shortens
      // the result.
      finish();
    } else {
      run += plain;
    }
    i = next;
  }
  finish();
  return best;
}

std::vector<std::string> required_alternatives(std::string_view p) {
  // Inline flags reach across alternatives: such patterns are left to the engine.
  if (p.find("(?") != std::string_view::npos) return {};
  std::vector<std::string_view> branches;
  int depth = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      // Steps over the escaped character, so "\|", "\[" and "\(" neither split nor open anything.
      i += 2;
      continue;
    }
    if (c == '[') {
      i = regex_translate::class_shape(p, i).end;
      if (i == std::string_view::npos) return {};
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // A "|" inside a group stays in its branch: "a(b|c)" is one alternative.
    if (c == '|' && depth == 0) {
      branches.push_back(p.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  // The last branch may be empty, as in "a|"; it then has no required text and the whole result is
  // empty.
  branches.push_back(p.substr(std::min(start, n)));
  std::vector<std::string> texts;
  for (std::string_view branch : branches) {
    std::string text = required_literal(branch);
    // One branch without a text spoils the whole list: with "foo|\d+" a line "42" matches but
    // holds no "foo", so a scan for "foo" would miss it.
    if (text.empty()) return {};
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace agent::tools
