#include "agent/core/render.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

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

}  // namespace render_detail

ModelRequest event_log_render(const Conversation& conversation, std::vector<ToolSpec> tools) {
  namespace d = render_detail;
  const auto& events = conversation.log.events;

  std::unordered_set<std::string_view> pruned;
  const EventKind::Compacted* compaction = nullptr;
  for (const auto& e : events) {
    if (const auto* p = std::get_if<EventKind::ToolOutputsPruned>(&e.kind)) {
      for (const auto& id : p->call_ids) pruned.insert(id);
    } else if (const auto* c = std::get_if<EventKind::Compacted>(&e.kind)) {
      compaction = c;
    }
  }
  const std::uint64_t cut_off = compaction ? compaction->up_to_seq : 0;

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

  std::vector<std::string_view> open_calls;
  for (const auto& e : events) {
    if (e.seq <= cut_off) continue;
    if (const auto* u = std::get_if<EventKind::UserMessage>(&e.kind)) {
      messages.emplace_back(d::User{u->text, u->images, u->files, {}});
    } else if (const auto* m = std::get_if<EventKind::ModelMessage>(&e.kind)) {
      for (const auto& call : m->tool_calls) open_calls.push_back(call.id);
      messages.emplace_back(d::Assistant{m->text, m->tool_calls});
    } else if (const auto* r = std::get_if<EventKind::ToolResult>(&e.kind)) {
      std::erase(open_calls, std::string_view(r->call_id));
      const bool is_pruned = !pruned.empty() && pruned.contains(r->call_id);
      messages.emplace_back(d::ToolReply{is_pruned ? d::pruned_note(r->output) : r->output, r->call_id});
    }
  }
  for (const auto id : open_calls)
    messages.emplace_back(d::ToolReply{d::interrupted_reply(), std::string(id)});
  return request;
}

}  // namespace agent
