// The pieces that keep long sessions inside the model's context: the token estimate, the plain-text
// transcript for the summarising model, the choice of old tool outputs to prune, and the estimate of
// how much of the window a rendered request takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/core/render.hpp"

namespace agent {

// ceil(3 × wide / 5) + ceil(narrow / 4), wide being CJK and full-width code points.
std::uint64_t estimate_tokens(std::string_view text);

// One line per rendered event (model messages: one for the text and one per tool call), oldest first.
std::vector<std::string> render_transcript(const std::vector<SessionEvent>& events);

// Drops lines from the front until the estimate fits the budget; answers the remaining lines joined
// by blank lines, and how many were dropped.
std::pair<std::string, std::size_t> fit_transcript(const std::vector<std::string>& lines,
                                                   std::uint64_t budget);

// The call ids of older, ok tool outputs worth hiding from the model, newest first; nothing unless
// the log has at least two turns since the last compaction and the candidates make 20000 tokens.
// An output that a tool_outputs_pruned event recorded after it names is pruned already (a later
// output under a repeated id is not); so is any output whose id is in `already_pruned`. An output
// under the id of a newer one that stays whole is not chosen: the pruning would hide both.
std::vector<std::string> select_tool_outputs_to_prune(const std::vector<SessionEvent>& events,
                                                      const std::unordered_set<std::string>& already_pruned);
std::vector<std::string> select_tool_outputs_to_prune(const std::vector<SessionEvent>& events);

struct ContextBreakdown {
  std::uint64_t messages = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t tool_defs = 0;
  std::uint64_t system = 0;
  std::uint64_t other = 0;
  std::uint64_t total = 0;

  bool operator==(const ContextBreakdown&) const = default;
};

ContextBreakdown estimate_context(const ModelRequest& request);

// One tool's share of estimate_context's `tool_defs`: its schema as JSON text and its description.
std::uint64_t tool_definition_tokens(const ToolSpec& tool);

// The estimate of the request the next turn would send: the conversation rendered with these tools.
ContextBreakdown estimate_conversation_context(const Conversation& conversation, std::vector<ToolSpec> tools);

// The newest turn_ended event that carries the model's own token count.
struct CountedTurn {
  std::uint64_t seq = 0;
  ModelUsage usage;
  bool operator==(const CountedTurn&) const = default;
};
std::optional<CountedTurn> last_counted_turn(const std::vector<SessionEvent>& events);

// The seq of the last compacted or tool_outputs_pruned event (the context shrank there); 0 for none.
std::uint64_t context_shrunk_at(const std::vector<SessionEvent>& events);

}  // namespace agent
