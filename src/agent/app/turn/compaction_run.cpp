#include "agent/app/turn/compaction_run.hpp"

#include <algorithm>

#include "agent/app/sessions/diagnostic_sink.hpp"
#include "agent/app/sessions/event_tail.hpp"
#include "agent/core/compaction.hpp"
#include "agent/core/text_measure.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace compaction_run_detail {

constexpr std::string_view kMergeRules[] = {
    "请把既有摘要与上方对话合并为一份新摘要。合并规则：",
    "- "
    "既有摘要里的目标、约束、用户指示、已做决策、并行工作线，即使对话未提及也要延续保留；只删「已完成且不再需"
    "要」的条目。",
    "- 对话比摘要更新：冲突时以对话为准，写出纠正后的事实、舍弃旧说法。",
    "- 把对话中的新进展、新决策、新约束补入对应小节。",
    "- 已完成的工作从「进行中」迁入「已完成」。",
    "- 受阻项已解除则更新，但仍需保留继续工作所需的细节。",
    "- 「目标」与「下一步」随当前工作状态刷新。",
};

constexpr std::string_view kOutputInstructions[] = {
    "请基于以上内容为另一个助手生成一份交接摘要，使它能无缝接续工作。严格按以下 Markdown "
    "结构输出（保留全部小节与顺序，不要输出本说明）：",
    "",
    "## 目标",
    "- （一两句话说明用户要完成什么；无则写（无））",
    "",
    "## 重要细节",
    "- （约束/偏好、已做决策及原因、关键事实/假设、继续所需的精确上下文；无则写（无））",
    "",
    "## 工作状态",
    "### 已完成",
    "- （已完成并验证的工作；无则写（无））",
    "",
    "### 进行中",
    "- （当前工作/半成品/调查状态；无则写（无））",
    "",
    "### 受阻",
    "- （阻塞项/失败命令/未知项；无则写（无））",
    "",
    "## 下一步",
    "1. （下一个具体动作；无则写（无））",
    "2. （再下一步；无则写（无））",
    "",
    "## 相关文件",
    "- （文件或目录路径：为何重要；无则写（无））",
    "",
    "规则：",
    "- 每节必须保留，即使为空也写「（无）」。",
    "- 用简洁要点，不写长段落。",
    "- 精确保留文件路径、符号、命令、错误串、URL、标识符。",
    "- 绝不提及摘要或压缩过程本身。",
};

bool has_text(const std::optional<std::string_view>& text) {
  return text && !base::trim_unicode_space(*text).empty();
}

const SessionEvent& push_copy(EventLog& log, EventKind kind, std::vector<SessionEvent>& pushed) {
  pushed.push_back(push_event(log, std::move(kind)));
  return pushed.back();
}

}  // namespace compaction_run_detail

std::string compaction_prompt(std::optional<std::string_view> prior_summary, std::string_view conversation,
                              std::optional<std::string_view> focus) {
  namespace d = compaction_run_detail;
  std::string prompt = "以下是迄今的对话记录：\n\n<conversation>\n";
  prompt += conversation;
  prompt += "\n</conversation>\n\n";
  if (d::has_text(prior_summary)) {
    prompt += "以下是更早会话的既有摘要：\n\n<prior-summary>\n";
    prompt += *prior_summary;
    prompt += "\n</prior-summary>\n\n";
    for (const std::string_view line : d::kMergeRules) (prompt += line) += '\n';
    prompt += '\n';
  }
  for (const std::string_view line : d::kOutputInstructions) (prompt += line) += '\n';
  if (d::has_text(focus)) {
    prompt += "\n用户特别要求：压缩时注意保留与以下关注点相关的内容：";
    prompt += *focus;
    prompt += '\n';
  }
  return prompt;
}

boost::asio::awaitable<CompactionResult> run_compaction(CompactionServices services, EventLog& log,
                                                        CompactReason reason,
                                                        std::optional<std::string> focus) {
  namespace d = compaction_run_detail;
  const std::vector<SessionEvent> copy = log.events;
  std::uint64_t watermark = 0;
  std::optional<std::string> prior;
  const auto last_summary = std::ranges::find_if(copy.rbegin(), copy.rend(), [](const SessionEvent& event) {
    return std::holds_alternative<EventKind::Compacted>(event.kind);
  });
  if (last_summary != copy.rend()) {
    const auto& compacted = std::get<EventKind::Compacted>(last_summary->kind);
    watermark = compacted.up_to_seq;
    prior = compacted.summary;
  }
  const std::vector<SessionEvent> recent = events_after_seq(copy, watermark);
  const std::vector<std::string> lines = render_transcript(recent);
  if (lines.empty()) co_return CompactionResult{};

  const std::uint64_t window =
      services.model_limits ? services.model_limits().context_window : kUnknownContextWindow;
  const std::uint64_t budget = window > kCompactionBudgetMargin ? window - kCompactionBudgetMargin : 0;
  auto [conversation, dropped] = fit_transcript(lines, budget);
  std::optional<std::string_view> prior_view;
  if (prior) prior_view = *prior;
  std::optional<std::string_view> focus_view;
  if (focus) focus_view = *focus;

  ModelRequest request;
  request.messages.push_back(
      RequestMessage::User{compaction_prompt(prior_view, conversation, focus_view), {}, {}, {}});
  const std::uint64_t limit = kCompactionOutputLimit;
  ModelOutcome answer = co_await services.model->complete_with_max_tokens(request, limit);

  CompactionResult result;
  if (!answer) {
    emit_diagnostic(services.diagnostic, "[compact] 摘要请求失败: " + answer.error());
  }
  if (!answer || !answer->text || base::trim_unicode_space(*answer->text).empty()) {
    d::push_copy(log, EventKind::Note{std::string(kCompactionFailedNote)}, result.events);
    co_return result;
  }
  result.summary = *answer->text;
  d::push_copy(log, EventKind::Compacted{copy.back().seq, *answer->text, reason}, result.events);
  if (dropped > 0)
    d::push_copy(
        log, EventKind::Note{"压缩内容超出预算，已丢弃最旧 " + std::to_string(dropped) + " 条记录后再摘要"},
        result.events);
  co_return result;
}

}  // namespace agent::app
