// What an approval card shows of a tool call, drawn so that what the user approves is the text
// that runs: every control, direction, invisible and line-breaking character as its code (see
// base::show_unseen_chars), the head cut at a fixed length and saying so, the whole text beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.hpp"
#include "base/shown_text.hpp"

namespace agent {

// The most characters of a card's summary before its cut.
inline constexpr std::size_t kApprovalSummaryChars = 240;

struct ApprovalTexts {
  // The head: the call's text drawn visibly with each run of what shows nothing folded into one
  // (blanks as their first, one code repeated as the code and its count, a mix as
  // "<不可见字符×N>"), at most kApprovalSummaryChars characters, then "…" and how long the whole
  // text is when it was cut; "（混用多种文字，可能是仿冒）" when a word of it mixes Latin with
  // Cyrillic or Greek letters; then where a path member resolves to when its spelling says
  // otherwise, and the files a patch touches.
  std::string summary;
  // The whole text drawn visibly, its newlines kept; empty when the summary already shows all of it.
  std::string full;
  // Where the codes and the notices the drawing made stand in the summary and the whole text, and
  // in the guards' reason when the tool step drew it (see base::MarkedText).
  std::vector<base::TextMark> summary_marks;
  std::vector<base::TextMark> full_marks;
  std::vector<base::TextMark> reason_marks;
};

// The most characters of a card's whole text; past them it is cut, saying so.
inline constexpr std::size_t kApprovalFullChars = 256 * 1024;

// A drawn text of a card (its whole text, the reason it quotes) kept to kApprovalFullChars
// characters, saying so; the cut never splits a drawn code.
void bound_card_text(base::MarkedText& drawn);

// `root`, when not empty, is the turn's first root: a relative path is named where it lands from it.
ApprovalTexts approval_texts(const ToolCall& call, const std::filesystem::path& root = {});

// Where an absolute path leads as the system walks it: every link on the way followed before the
// ".." after it, the part that does not exist yet read as written. The last name is kept as it
// stands: a link there is what a write replaces and a removal removes. A relative path lexically
// normalised.
std::string walked_path(const std::string& raw);

// The summary of a text on which the user decides (the head of ApprovalTexts::summary): drawn from
// its first characters only, however long it is. `exact` (when given) says whether the head is the
// whole text drawn, nothing folded and nothing cut.
std::string approval_head(std::string_view whole);
base::MarkedText approval_head_marked(std::string_view whole, bool* exact = nullptr);

}  // namespace agent
