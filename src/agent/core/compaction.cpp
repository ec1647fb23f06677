/*
 * Estimates token use and decides what a long session can shed. render_transcript turns events
 * into lines, and fit_transcript drops the oldest of such lines until the rest fit a budget.
 * select_tool_outputs_to_prune walks the log backwards and only names outputs; it changes nothing
 * itself. estimate_context applies the same character-based estimate to a rendered request, part
 * by part. The last two functions search the log from its end for the newest event of a kind.
 */
#include "agent/core/compaction.hpp"

#include "agent/core/text_measure.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace compaction_detail {

// The first limit is in characters and shortens a tool result in the transcript. The other two are
// in estimated tokens and steer the pruning.
constexpr std::size_t kOutputChars = 2000;
constexpr std::uint64_t kKeptTokens = 40000;
constexpr std::uint64_t kPruneAtLeast = 20000;

}  // namespace compaction_detail

std::uint64_t estimate_tokens(std::string_view text) {
  CharCounts counts;
  count_text(text, counts);
  return counts.tokens();
}

std::vector<std::string> render_transcript(const std::vector<SessionEvent>& events) {
  namespace d = compaction_detail;
  std::vector<std::string> lines;
  // Events of other kinds leave no line, nor do empty model texts and blank reasoning.
  for (const auto& e : events) {
    if (const auto* u = std::get_if<EventKind::UserMessage>(&e.kind)) {
      lines.push_back("[用户]: " + u->text);
    } else if (const auto* m = std::get_if<EventKind::ModelMessage>(&e.kind)) {
      if (m->text && !m->text->empty()) lines.push_back("[助手]: " + *m->text);
      for (const auto& call : m->tool_calls) {
        lines.push_back("[助手 工具调用]: " + call.name + "(" + base::write_json_value(call.input) + ")");
      }
    } else if (const auto* r = std::get_if<EventKind::Reasoning>(&e.kind)) {
      const std::string_view text = base::trim_unicode_space(r->text);
      if (!text.empty()) lines.push_back("[推理]: " + std::string(text));
    } else if (const auto* t = std::get_if<EventKind::ToolResult>(&e.kind)) {
      std::string text = output_text(t->output);
      // Counted in characters, not bytes. A result of 2500 characters keeps its first 2000, and
      // the notice comes on top of them.
      if (count_chars(text) > d::kOutputChars)
        text = std::string(first_chars(text, d::kOutputChars)) + "\n[已截断]";
      lines.push_back((t->ok ? "[工具结果]: " : "[工具错误]: ") + text);
    }
  }
  return lines;
}

std::pair<std::string, std::size_t> fit_transcript(const std::vector<std::string>& lines,
                                                   std::uint64_t budget) {
  std::vector<std::uint64_t> estimates;
  estimates.reserve(lines.size());
  std::uint64_t total = 0;
  for (const auto& line : lines) {
    estimates.push_back(estimate_tokens(line));
    total += estimates.back();
  }
  // With estimates 50, 30 and 40 and a budget of 75, the total of 120 falls to 70 once the first
  // line goes, so one line is dropped. A last line that exceeds the budget by itself is dropped
  // too, leaving an empty text. The blank lines joined in below are not part of the estimate.
  std::size_t dropped = 0;
  while (total > budget && dropped < lines.size()) total -= estimates[dropped++];
  std::string text;
  for (std::size_t i = dropped; i < lines.size(); ++i) {
    if (i > dropped) text += "\n\n";
    text += lines[i];
  }
  return {std::move(text), dropped};
}

std::vector<std::string> select_tool_outputs_to_prune(const std::vector<SessionEvent>& events,
                                                      const std::unordered_set<std::string>& already_pruned) {
  namespace d = compaction_detail;
  // Ends as the reach of the last compaction in the log, or 0 without one. The walk below stops at
  // the first event at or under it, so it relies on events standing in ascending seq order.
  std::uint64_t boundary = 0;
  for (const auto& e : events) {
    if (const auto* c = std::get_if<EventKind::Compacted>(&e.kind)) boundary = c->up_to_seq;
  }
  // Counts the turn starts passed on the way back, so 0 means the walk is still inside the newest
  // turn.
  std::uint64_t turns = 0;
  std::uint64_t kept = 0;
  std::uint64_t candidate_tokens = 0;
  std::vector<std::string> candidates;
  // The ids that the prunings met so far on the way back name: they cover the outputs before them.
  std::unordered_set<std::string_view> pruned_later;
  // The ids of the outputs met so far that stay whole. A pruning hides every output before it
  // under the ids it names, so an older output under one of these ids (an earlier version kept a
  // server's `call_1` of every answer) cannot be pruned without the newer one.
  std::unordered_set<std::string_view> whole_later;
  for (auto it = events.rbegin(); it != events.rend() && it->seq > boundary; ++it) {
    if (std::holds_alternative<EventKind::TurnStarted>(it->kind)) {
      ++turns;
      continue;
    }
    if (const auto* p = std::get_if<EventKind::ToolOutputsPruned>(&it->kind)) {
      pruned_later.insert(p->call_ids.begin(), p->call_ids.end());
      continue;
    }
    const auto* r = std::get_if<EventKind::ToolResult>(&it->kind);
    if (!r || pruned_later.contains(r->call_id) || already_pruned.contains(r->call_id) ||
        whole_later.contains(r->call_id))
      continue;
    // Failed outputs and those of the newest turn stay whole and do not use up the kept allowance.
    if (!r->ok || turns == 0) {
      whole_later.insert(r->call_id);
      continue;
    }
    CharCounts counts;
    count_output_text(r->output, counts);
    const std::uint64_t tokens = counts.tokens();
    // Outputs of 30000, 15000 and 8000 tokens, newest first, show the rule: the first is kept, the
    // second would make 45000 and becomes a candidate, and the third still fits at 38000 and is
    // kept. A large output therefore does not condemn the smaller ones before it.
    if (kept + tokens <= d::kKeptTokens) {
      kept += tokens;
      whole_later.insert(r->call_id);
    } else {
      candidates.push_back(r->call_id);
      candidate_tokens += tokens;
    }
  }
  // All or nothing: in the example above the candidates make only 15000 tokens, so nothing is
  // pruned.
  if (turns >= 2 && candidate_tokens >= d::kPruneAtLeast) return candidates;
  return {};
}

std::vector<std::string> select_tool_outputs_to_prune(const std::vector<SessionEvent>& events) {
  return select_tool_outputs_to_prune(events, {});
}

namespace compaction_detail {

std::uint64_t json_tokens(const Json& value) {
  CharCounts counts;
  count_json_text(value, counts);
  return counts.tokens();
}

}  // namespace compaction_detail

std::uint64_t tool_definition_tokens(const ToolSpec& tool) {
  return compaction_detail::json_tokens(tool.parameters) + estimate_tokens(tool.description);
}

// A tool call counts by its input alone, and a tool definition by its schema and description;
// names and ids are left out of the estimate.
ContextBreakdown estimate_context(const ModelRequest& request) {
  ContextBreakdown b;
  if (request.system) b.system = estimate_tokens(*request.system);
  using compaction_detail::json_tokens;
  for (const auto& message : request.messages) {
    if (const auto* u = std::get_if<RequestMessage::User>(&message)) {
      b.messages += estimate_tokens(u->text);
    } else if (const auto* a = std::get_if<RequestMessage::Assistant>(&message)) {
      if (a->text) b.messages += estimate_tokens(*a->text);
      for (const auto& call : a->tool_calls) b.messages += json_tokens(call.input);
    } else if (const auto* t = std::get_if<RequestMessage::ToolReply>(&message)) {
      b.tool_results += json_tokens(t->content);
    }
  }
  for (const auto& tool : request.tools) b.tool_defs += tool_definition_tokens(tool);
  // Nothing above fills `other`, so it adds 0 here. The total has to come last, after every part
  // is summed.
  b.total = b.messages + b.tool_results + b.tool_defs + b.system + b.other;
  return b;
}

ContextBreakdown estimate_conversation_context(const Conversation& conversation,
                                               std::vector<ToolSpec> tools) {
  return estimate_context(event_log_render(conversation, std::move(tools)));
}

std::optional<CountedTurn> last_counted_turn(const std::vector<SessionEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* ended = std::get_if<EventKind::TurnEnded>(&it->kind);
    // A turn that ended without a usage count is passed over, so the answer may be older than the
    // last turn.
    if (ended && ended->usage) return CountedTurn{it->seq, *ended->usage};
  }
  return std::nullopt;
}

std::uint64_t context_shrunk_at(const std::vector<SessionEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (std::holds_alternative<EventKind::Compacted>(it->kind) ||
        std::holds_alternative<EventKind::ToolOutputsPruned>(it->kind))
      return it->seq;
  }
  return 0;
}

}  // namespace agent
