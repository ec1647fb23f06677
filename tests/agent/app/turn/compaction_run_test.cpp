// Compaction: the summary request's prompt, what is summarised after an earlier summary, the
// budget that drops old lines, and the notes of a failed or empty answer.
#include <gtest/gtest.h>

#include "agent/app/turn/compaction_run.hpp"
#include "agent/turn/turn_fixture.hpp"

namespace agent::app::compaction_run_test {
namespace {

using turn_test::run;
using turn_test::text_reply;

// The golden test compares this byte for byte with what compaction_prompt emits, so a wording
// change in the prompt has to be made here too. It ends in one newline; the focus line starts with
// another, which gives the blank line between them.
constexpr std::string_view kOutputBlock =
    "请基于以上内容为另一个助手生成一份交接摘要，使它能无缝接续工作。严格按以下 Markdown "
    "结构输出（保留全部小节与顺序，不要输出本说明）：\n"
    "\n"
    "## 目标\n"
    "- （一两句话说明用户要完成什么；无则写（无））\n"
    "\n"
    "## 重要细节\n"
    "- （约束/偏好、已做决策及原因、关键事实/假设、继续所需的精确上下文；无则写（无））\n"
    "\n"
    "## 工作状态\n"
    "### 已完成\n"
    "- （已完成并验证的工作；无则写（无））\n"
    "\n"
    "### 进行中\n"
    "- （当前工作/半成品/调查状态；无则写（无））\n"
    "\n"
    "### 受阻\n"
    "- （阻塞项/失败命令/未知项；无则写（无））\n"
    "\n"
    "## 下一步\n"
    "1. （下一个具体动作；无则写（无））\n"
    "2. （再下一步；无则写（无））\n"
    "\n"
    "## 相关文件\n"
    "- （文件或目录路径：为何重要；无则写（无））\n"
    "\n"
    "规则：\n"
    "- 每节必须保留，即使为空也写「（无）」。\n"
    "- 用简洁要点，不写长段落。\n"
    "- 精确保留文件路径、符号、命令、错误串、URL、标识符。\n"
    "- 绝不提及摘要或压缩过程本身。\n";

// The prior summary is baked in with its surrounding blanks, so this block only fits tests whose
// earlier summary is exactly " 旧摘要 ". It also pins that the summary is inserted untrimmed.
constexpr std::string_view kMergeBlock =
    "以下是更早会话的既有摘要：\n\n<prior-summary>\n 旧摘要 \n</prior-summary>\n\n"
    "请把既有摘要与上方对话合并为一份新摘要。合并规则：\n"
    "- "
    "既有摘要里的目标、约束、用户指示、已做决策、并行工作线，即使对话未提及也要延续保留；只删「已完成且不再需"
    "要」的条目。\n"
    "- 对话比摘要更新：冲突时以对话为准，写出纠正后的事实、舍弃旧说法。\n"
    "- 把对话中的新进展、新决策、新约束补入对应小节。\n"
    "- 已完成的工作从「进行中」迁入「已完成」。\n"
    "- 受阻项已解除则更新，但仍需保留继续工作所需的细节。\n"
    "- 「目标」与「下一步」随当前工作状态刷新。\n"
    "\n";

// Empty text still yields both tags with an empty line between them, which is what the prompt
// holds when no line survives the budget.
std::string conversation_block(std::string_view text) {
  return "以下是迄今的对话记录：\n\n<conversation>\n" + std::string(text) + "\n</conversation>\n\n";
}

// Both at(0) and std::get throw on a missing message or another message kind, so a wrongly shaped
// request fails the test instead of comparing garbage.
std::string prompt_of(const ModelRequest& request) {
  return std::get<RequestMessage::User>(request.messages.at(0)).text;
}

// The diagnostic callback captures this, so a rig must stay in place while a compaction runs;
// compact() finishes the run before it returns.
struct CompactionRig {
  std::shared_ptr<turn_test::ScriptedModel> model = std::make_shared<turn_test::ScriptedModel>();
  Conversation convo = turn_test::conversation();
  std::vector<std::string> diagnostics;

  CompactionServices services(std::optional<std::uint64_t> window = std::nullopt) {
    // Without a window this stays an empty std::function, so such tests run with no source of
    // limits at all.
    std::function<ModelLimits()> limits;
    if (window) limits = [window] { return ModelLimits{*window, std::nullopt}; };
    return CompactionServices{model, limits,
                              [this](std::string_view line) { diagnostics.emplace_back(line); }};
  }
  CompactionResult compact(CompactReason reason, std::optional<std::string> focus = std::nullopt,
                           std::optional<std::uint64_t> window = std::nullopt) {
    return run(run_compaction(services(window), convo.log, reason, std::move(focus)));
  }
  // Adds two events per call. The sequence numbers expected in the tests count on that.
  void exchange(const std::string& user, const std::string& reply) {
    push_event(convo.log, EventKind::UserMessage{user, {}, {}});
    push_event(convo.log, EventKind::ModelMessage{reply, {}});
  }
};

TEST(CompactionRun, GoldenPromptWithPriorSummaryAndFocus) {
  EXPECT_EQ(compaction_prompt(" 旧摘要 ", "[用户]: 你好", " 保留路径 "),
            conversation_block("[用户]: 你好") + std::string(kMergeBlock) + std::string(kOutputBlock) +
                "\n用户特别要求：压缩时注意保留与以下关注点相关的内容： 保留路径 \n");
  // Blank prior summaries and focuses add nothing.
  const std::string plain = conversation_block("") + std::string(kOutputBlock);
  EXPECT_EQ(compaction_prompt(std::nullopt, "", std::nullopt), plain);
  // Blankness is judged on the trimmed text although non-blank text goes in raw: " \n" and "\t "
  // vanish, while " 保留路径 " above keeps its blanks.
  EXPECT_EQ(compaction_prompt(" \n", "", "\t "), plain);
}

TEST(CompactionRun, SummarisesWhatFollowsThePriorSummaryAndMergesIt) {
  CompactionRig rig;
  rig.exchange("第一问", "第一答");
  // This is event 3 and covers events 1 and 2, so only the second exchange may appear in the next
  // prompt.
  push_event(rig.convo.log, EventKind::Compacted{2, " 旧摘要 ", CompactReason::Manual});
  rig.exchange("第二问", "第二答");
  // A note gives no transcript line but still takes number 6, and the new summary must cover it.
  push_event(rig.convo.log, EventKind::Note{"旁注"});
  rig.model->replies = {text_reply(" 新摘要\n")};
  const CompactionResult result = rig.compact(CompactReason::Overflow, " 保留路径 ");

  ASSERT_EQ(rig.model->requests.size(), 1u);
  const ModelRequest& request = rig.model->requests[0];
  EXPECT_EQ(request.system, std::nullopt);
  EXPECT_TRUE(request.tools.empty());
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(prompt_of(request),
            compaction_prompt(" 旧摘要 ", "[用户]: 第二问\n\n[助手]: 第二答", " 保留路径 "));
  EXPECT_EQ(result.summary, " 新摘要\n");
  ASSERT_EQ(result.events.size(), 1u);
  EXPECT_EQ(result.events[0], rig.convo.log.events.back());
  // The 6 is the last event before the summary: two exchanges, the old summary and the note.
  EXPECT_EQ(result.events[0].kind, EventKind(EventKind::Compacted{6, " 新摘要\n", CompactReason::Overflow}));

  // Nothing new since: no request, nothing appended.
  EXPECT_EQ(rig.compact(CompactReason::Manual), CompactionResult{});
  EXPECT_EQ(rig.model->requests.size(), 1u);
  EXPECT_EQ(rig.convo.log.events.size(), 7u);
}

TEST(CompactionRun, ASmallWindowDropsEveryLine) {
  CompactionRig rig;
  rig.exchange("问", "答");
  rig.exchange("再问", "再答");
  // The turn end is event 5 but no transcript line, so the note below reports 4 dropped records
  // while the summary covers 5 events.
  push_event(rig.convo.log, EventKind::TurnEnded{1, TurnEndReason::Completed, 1, std::nullopt});
  rig.model->replies = {text_reply("摘要")};
  const CompactionResult result = rig.compact(CompactReason::AutoThreshold, std::nullopt, 6000);
  // The request is still sent when the budget removes every line, just with an empty conversation
  // block.
  EXPECT_EQ(prompt_of(rig.model->requests.at(0)), compaction_prompt(std::nullopt, "", std::nullopt));
  ASSERT_EQ(result.events.size(), 2u);
  EXPECT_EQ(result.events[0].kind, EventKind(EventKind::Compacted{5, "摘要", CompactReason::AutoThreshold}));
  EXPECT_EQ(result.events[1].kind,
            EventKind(EventKind::Note{"压缩内容超出预算，已丢弃最旧 4 条记录后再摘要"}));
  // Five events came before, the summary is 6, and the note on dropped lines follows it as 7.
  EXPECT_EQ(result.events[1].seq, 7u);
}

TEST(CompactionRun, FailedOrEmptyAnswersLeaveTheFailureNote) {
  struct Case {
    const char* name;
    ModelOutcome answer;
    std::vector<std::string> diagnostics;
  };
  // Only a failed request leaves a diagnostic. A blank answer or one with tool calls alone is a
  // successful request without a usable summary, so it yields the same note but no diagnostic
  // line.
  const Case cases[] = {
      {"failure",
       std::unexpected(std::string("模型服务返回错误 (HTTP 500)")),
       {"[compact] 摘要请求失败: 模型服务返回错误 (HTTP 500)"}},
      {"blank", text_reply(" \n\t"), {}},
      {"only tool calls", turn_test::calls_reply({turn_test::tool_call("c1", "shell")}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionRig rig;
    rig.exchange("问", "答");
    rig.model->replies = {c.answer};
    const CompactionResult result = rig.compact(CompactReason::Manual);
    EXPECT_EQ(result.summary, std::nullopt);
    // The note is the sole event: no Compacted event is written, so the log is not marked as
    // summarised.
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_EQ(result.events[0].kind, EventKind(EventKind::Note{std::string(kCompactionFailedNote)}));
    EXPECT_EQ(rig.diagnostics, c.diagnostics);
  }
}

TEST(CompactionRun, NothingToSummariseMakesNoRequest) {
  CompactionRig rig;
  EXPECT_EQ(rig.compact(CompactReason::Manual), CompactionResult{});
  // None of these three kinds yields a transcript line here. Unlike lines dropped by the budget,
  // which still lead to a request, a log with no lines to begin with ends before the model is
  // asked.
  push_event(rig.convo.log, EventKind::TurnStarted{1, "x"});
  push_event(rig.convo.log, EventKind::Note{"n"});
  push_event(rig.convo.log, EventKind::ToolInvoked{turn_test::tool_call("c1", "shell")});
  EXPECT_EQ(rig.compact(CompactReason::Manual), CompactionResult{});
  EXPECT_EQ(rig.model->calls, 0);
}

}  // namespace
}  // namespace agent::app::compaction_run_test
