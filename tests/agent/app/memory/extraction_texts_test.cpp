// The texts of a memory extraction: the transcript (golden for a session with a question answered
// by two choices), its cuts, the existing-facts list, the system prompt and the user message.
#include <gtest/gtest.h>

#include "agent/app/memory/extraction_texts.hpp"
#include "agent/app/memory/memory_index.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/core/tool_definition.hpp"
#include "extraction_events.hpp"

namespace agent::app::extraction_texts_test {
namespace {

using extraction_events::EventScript;

TEST(ExtractionTexts, TranscriptOfASessionWithAnAnsweredQuestionIsGolden) {
  EventScript script;
  script.turn("  我们的部署用 k8s 吗？ ", "用哪个集群？")
      .answered(Json::parse(R"({"cluster":["生产","灰度"],"note":"自由文本","other":[1,"备用"]})"))
      .answered(Json::parse(R"({"x":["未作答"]})"), false)
      .add(EventKind::Note{"不进入对话"})
      .tool_calls({tool_call_new("c1", "fs_read", Json::parse(R"({"path":"a.md"})"))})
      .add(EventKind::UserMessage{" \t ", {}, {}});
  EXPECT_EQ(extraction_transcript(script.events),
            "用户：我们的部署用 k8s 吗？\n"
            "助手：用哪个集群？\n"
            "用户（选择）：生产；灰度；备用\n");
}

TEST(ExtractionTexts, TranscriptLinesAreTrimmedAndCut) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {" \n\t", ""},
      {"  短  ", "助手：短\n"},
      {std::string(600, 'a'), "助手：" + std::string(500, 'a') + "\n"},
      {std::string(499, 'b') + "长长", "助手：" + std::string(499, 'b') + "长\n"},
  };
  for (const auto& c : cases) {
    std::string out = "before\n";
    append_transcript_line(out, kTranscriptAssistantLabel, c.text);
    EXPECT_EQ(out, "before\n" + c.line) << c.text;
  }
}

TEST(ExtractionTexts, TranscriptStopsAfterTheEventThatTakesItPast7999Characters) {
  // Each line holds 3 + 450 + 1 = 454 characters and a turn gives two: after eight turns the
  // transcript holds 7 264, the ninth turn's input takes it to 7 718 and its answer to 8 172;
  // later turns stay out.
  EventScript script;
  for (int i = 0; i < 12; ++i) {
    const std::string text = std::to_string(100 + i) + std::string(447, 'x');
    script.turn(text, text);
  }
  const std::string transcript = extraction_transcript(script.events);
  EXPECT_EQ(count_chars(transcript), 9u * 2 * 454);
  EXPECT_TRUE(transcript.ends_with("助手：108" + std::string(447, 'x') + "\n"));
  EXPECT_EQ(transcript.find("109"), std::string::npos);
}

// A turn says its input once, although it starts with it and then stores it as its message; a
// user message of its own (one queued during the turn, one whose turn began before the window, one
// after another event) is a line of its own.
TEST(ExtractionTexts, TranscriptSaysEachUserTurnOnce) {
  struct Case {
    const char* what;
    std::vector<EventKind> events;
    std::string transcript;
  };
  const auto started = [](const char* input) { return EventKind::TurnStarted{1, input}; };
  const auto said = [](const char* text) { return EventKind::UserMessage{text, {}, {}}; };
  const auto answer = [](const char* text) { return EventKind::ModelMessage{std::string(text), {}}; };
  const Case cases[] = {
      {"a turn", {started("问"), said("问"), answer("答")}, "用户：问\n助手：答\n"},
      {"a message queued in the turn",
       {started("问"), said("问"), answer("答"), said("再问"), answer("再答")},
       "用户：问\n助手：答\n用户：再问\n助手：再答\n"},
      {"the window begins inside the turn", {said("问"), answer("答")}, "用户：问\n助手：答\n"},
      {"a message other than the input",
       {started("/命令"), said("展开的命令")},
       "用户：/命令\n用户：展开的命令\n"},
      {"the same words said again later",
       {started("好"), said("好"), answer("嗯"), said("好")},
       "用户：好\n助手：嗯\n用户：好\n"},
      {"two turns",
       {started("一"), said("一"), answer("甲"), started("二"), said("二"), answer("乙")},
       "用户：一\n助手：甲\n用户：二\n助手：乙\n"},
  };
  for (const Case& c : cases) {
    EventScript script;
    for (const EventKind& kind : c.events) script.add(kind);
    EXPECT_EQ(extraction_transcript(script.events), c.transcript) << c.what;
  }
}

TEST(ExtractionTexts, FactsListTheEntriesOrSayEmpty) {
  EXPECT_EQ(memory_facts_text({}), "（空）");
  MemoryEntry a;
  a.id = "deploy-target";
  a.entry_type = "project";
  a.updated_at = "2025-03-04T05:06:07.123+00:00";
  a.description = std::string(99, 'd') + "描述" + "后面不要";
  MemoryEntry b;
  b.id = "b";
  b.description = "短";
  EXPECT_EQ(memory_facts_text({a, b}), "- [deploy-target][project] (2025-03-04): " + std::string(99, 'd') +
                                           "描\n- [b][reference] (): 短");
}

TEST(ExtractionTexts, SystemPromptIsTheInstructionThenTheMemorySection) {
  const std::string prompt = memory_extraction_system_prompt("/data/memories/projects/ws/memory");
  const std::string section = memory_prompt_section("/data/memories/projects/ws/memory");
  ASSERT_EQ(prompt.size(), 449 + section.size());
  EXPECT_TRUE(prompt.starts_with("你是后台记忆抽取代理，运行在一个一次性、隔离的会话里"));
  EXPECT_TRUE(prompt.substr(0, 449).ends_with("无值得记的就什么都不写，只回复 Nothing to save.。\n\n"));
  EXPECT_EQ(prompt.substr(449), section);
}

TEST(ExtractionTexts, UserMessageHas26LinesWithTheFactsAndTheTranscript) {
  const std::string message = memory_extraction_user_message("（空）", "用户：你好呀朋友们\n");
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', from)) {
    lines.push_back(message.substr(from, at - from));
    from = at + 1;
  }
  lines.push_back(message.substr(from));
  ASSERT_EQ(lines.size(), 27u);  // the transcript brings its own line end
  EXPECT_EQ(lines[0], "请分析下面这段近期对话，提炼值得长期记住的事实并落盘。");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "（空）");
  EXPECT_EQ(lines[5], "规则：");
  EXPECT_EQ(lines[7], "```");
  EXPECT_EQ(lines[12], "  node_type: memory");
  EXPECT_EQ(lines[13], "  type: <user|feedback|project|reference>");
  EXPECT_EQ(lines[15], "```");
  EXPECT_EQ(lines[22], "7. 无值得记忆的内容时，只回复：Nothing to save.");
  EXPECT_EQ(lines[23], "");
  EXPECT_EQ(lines[24], "## 近期对话");
  EXPECT_EQ(lines[25], "用户：你好呀朋友们");
  EXPECT_EQ(lines[26], "");
}

}  // namespace
}  // namespace agent::app::extraction_texts_test
