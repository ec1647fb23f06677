#include "agent/core/render.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/core/text_measure.hpp"

namespace agent {

namespace render_detail {

using request_message::Assistant;
using request_message::ToolReply;
using request_message::User;

constexpr std::string_view kSummaryLead = "[会话前段已被压缩，以下是截至当时的结构化摘要；其后为近期原文。]";

Json pruned_note(const Json& output) {
  Json note = Json::object();
  note["pruned"] = true;
  CharCounts counts;
  count_output_text(output, counts);
  note["note"] = "较早的工具输出已清理（原约 " + std::to_string(counts.chars()) + " 字符）";
  return note;
}

Json interrupted_reply() {
  Json content = Json::object();
  content["error"] = "interrupted before tool result";
  content["interrupted"] = true;
  return content;
}

// A result that answers no call of the log the model sees (a second result of an answered call,
// one whose call lies before the compaction's cut-off): a tool message without its call is refused
// by servers that check the order of messages, so the model reads it as a note.
User unanswered_result_note(const EventKind::ToolResult& r, bool is_pruned) {
  const Json content = is_pruned ? pruned_note(r.output) : r.output;
  User note;
  note.text = "[工具输出（调用 " + r.call_id + "）没有对应的调用，作为备注附上]\n";
  note.text += content.is_string() ? content.get_ref<const std::string&>() : content.dump();
  return note;
}

}  // namespace render_detail

ModelRequest event_log_render(const Conversation& conversation, std::vector<ToolSpec> tools) {
  namespace d = render_detail;
  const auto& events = conversation.log.events;

  // A pruning covers the results recorded before it: a later result under an id it names (a
  // server that numbers its calls afresh in each answer) is a new output and is sent whole.
  std::unordered_map<std::string_view, std::uint64_t> pruned;
  const EventKind::Compacted* compaction = nullptr;
  for (const auto& e : events) {
    if (const auto* p = std::get_if<EventKind::ToolOutputsPruned>(&e.kind)) {
      for (const auto& id : p->call_ids) {
        std::uint64_t& at = pruned[id];
        at = std::max(at, e.seq);
      }
    } else if (const auto* c = std::get_if<EventKind::Compacted>(&e.kind)) {
      compaction = c;
    }
  }
  const std::uint64_t cut_off = compaction ? compaction->up_to_seq : 0;
  const auto is_pruned = [&](const SessionEvent& e, const EventKind::ToolResult& r) {
    const auto it = pruned.empty() ? pruned.end() : pruned.find(r.call_id);
    return it != pruned.end() && it->second > e.seq;
  };
  const auto reply_of = [&](const SessionEvent& e, const EventKind::ToolResult& r) {
    return d::ToolReply{is_pruned(e, r) ? d::pruned_note(r.output) : r.output, r.call_id};
  };

  // Which result answers which call: a result answers the first call of its id in the model
  // message before it that is not answered yet. The results of an answer's calls are all recorded
  // before the next model message, so a call still open then was cut (a restart while it waited)
  // and no later result is its own, even under its id (an earlier version made ids up afresh in
  // every process). The answers of one model message follow it in the order of its calls, so that
  // the replies to an answer come right after it whatever order the results were recorded in; a
  // call without a result is answered there as interrupted.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> answer_of_call;  // per call after the cut-off: its result's event index
  std::vector<bool> answers_a_call(events.size(), false);
  {
    std::vector<std::pair<std::string_view, std::size_t>> open_calls;  // id, index in answer_of_call
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.seq <= cut_off) continue;
      if (const auto* m = std::get_if<EventKind::ModelMessage>(&e.kind)) {
        open_calls.clear();
        for (const auto& call : m->tool_calls) {
          open_calls.emplace_back(call.id, answer_of_call.size());
          answer_of_call.push_back(kNone);
        }
      } else if (const auto* r = std::get_if<EventKind::ToolResult>(&e.kind)) {
        const auto open = std::ranges::find(open_calls, std::string_view(r->call_id),
                                            &std::pair<std::string_view, std::size_t>::first);
        if (open == open_calls.end()) continue;
        answer_of_call[open->second] = i;
        answers_a_call[i] = true;
        open_calls.erase(open);
      }
    }
  }

  ModelRequest request;
  request.tools = std::move(tools);
  request.system = conversation.system;
  auto& messages = request.messages;
  if (compaction) {
    d::User summary;
    summary.text.append(d::kSummaryLead).append("\n<compacted-summary>\n");
    summary.text.append(compaction->summary).append("\n</compacted-summary>");
    messages.emplace_back(std::move(summary));
  }

  std::size_t next_call = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.seq <= cut_off) continue;
    if (const auto* u = std::get_if<EventKind::UserMessage>(&e.kind)) {
      messages.emplace_back(d::User{u->text, u->images, u->files, {}});
    } else if (const auto* m = std::get_if<EventKind::ModelMessage>(&e.kind)) {
      messages.emplace_back(d::Assistant{m->text, m->tool_calls});
      for (const auto& call : m->tool_calls) {
        const std::size_t at = answer_of_call[next_call++];
        if (at == kNone) {
          messages.emplace_back(d::ToolReply{d::interrupted_reply(), call.id});
        } else {
          messages.emplace_back(reply_of(events[at], std::get<EventKind::ToolResult>(events[at].kind)));
        }
      }
    } else if (const auto* r = std::get_if<EventKind::ToolResult>(&e.kind)) {
      if (!answers_a_call[i]) messages.emplace_back(d::unanswered_result_note(*r, is_pruned(e, *r)));
    }
  }
  return request;
}

}  // namespace agent
