// What an approval card shows of a tool call, drawn so that what the user approves is the text
// that runs: every control, direction, invisible and line-breaking character as its code (see
// base::show_unseen_chars), the head cut at a fixed length and saying so, the whole text beside it.
#pragma once

#include <string>
#include <string_view>

#include "agent/core/records.hpp"

namespace agent {

// The most characters of a card's summary before its cut.
inline constexpr std::size_t kApprovalSummaryChars = 240;

struct ApprovalTexts {
  // The head: the call's text drawn visibly with runs of blanks as one, at most
  // kApprovalSummaryChars characters, then "…" and how long the whole text is when it was cut; then
  // where a path member resolves to when its spelling says otherwise, and the files a patch touches.
  std::string summary;
  // The whole text drawn visibly, its newlines kept; empty when the summary already shows all of it.
  std::string full;
};

ApprovalTexts approval_texts(const ToolCall& call);

// The summary of a text on which the user decides (the head of ApprovalTexts::summary).
std::string approval_head(std::string_view whole);

}  // namespace agent
