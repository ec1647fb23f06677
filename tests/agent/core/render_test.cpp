#include "agent/core/render.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/core/call_ids.hpp"
#include "agent/core/compaction.hpp"
#include "agent/core/text_measure.hpp"
#include "base/json_writer.hpp"

namespace agent {
namespace {

using User = RequestMessage::User;
using Assistant = RequestMessage::Assistant;
using ToolReply = RequestMessage::ToolReply;

struct LogBuilder {
  Conversation conversation{"s"};
  LogBuilder& add(EventKind kind) {
    event_list_push(conversation.log, {conversation.log.last_seq + 1, {}, std::move(kind)});
    return *this;
  }
  LogBuilder& user(std::string text) { return add(EventKind::UserMessage{std::move(text), {}, {}}); }
  LogBuilder& calls(std::vector<std::string> ids) {
    EventKind::ModelMessage m;
    for (auto& id : ids) m.tool_calls.push_back({id, "t", Json::object()});
    return add(std::move(m));
  }
  LogBuilder& result(std::string id, Json output, bool ok = true) {
    return add(EventKind::ToolResult{std::move(id), ok, std::move(output)});
  }
  LogBuilder& turn(std::uint64_t n) { return add(EventKind::TurnStarted{n, "u"}); }
  LogBuilder& pruned(std::vector<std::string> ids) {
    return add(EventKind::ToolOutputsPruned{std::move(ids)});
  }
  std::vector<RequestMessage> render() const { return event_log_render(conversation, {}).messages; }
};

const std::string& reply_note(const RequestMessage& m) {
  return std::get<ToolReply>(m).content.at("note").get_ref<const std::string&>();
}

TEST(Render, EmptyLogKeepsToolsAndSystem) {
  LogBuilder b;
  b.conversation.system = "sys";
  const auto r = event_log_render(b.conversation, {tool_spec_new("a", "")});
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.system, "sys");
}

TEST(Render, OnlyTheLastCompactionCountsAndItsSummaryComesFirst) {
  LogBuilder b;
  b.user("one").add(EventKind::Compacted{1, "first", CompactReason::Manual}).user("two");
  b.add(EventKind::Compacted{3, "second", CompactReason::AutoThreshold}).user("three");
  b.add(EventKind::Reasoning{"thinking"}).add(EventKind::Note{"n"});
  const auto r = event_log_render(b.conversation, {});
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(
      std::get<User>(r.messages[0]).text,
      "[会话前段已被压缩，以下是截至当时的结构化摘要；其后为近期原文。]\n<compacted-summary>\nsecond\n</"
      "compacted-summary>");
  EXPECT_EQ(std::get<User>(r.messages[1]).text, "three");
}

TEST(Render, PrunedOutputsGiveTheirSizeInCharacters) {
  LogBuilder b;
  b.calls({"c1", "c2", "c3", "c4"})
      .result("c1", "abc")
      .result("c2", "你好")
      .result("c3", Json::parse(R"({"a":1})"));
  b.result("c4", "kept");
  b.add(EventKind::ToolOutputsPruned{{"c1", "c2", "c3"}});
  const auto r = event_log_render(b.conversation, {});
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(reply_note(r.messages[1]), "较早的工具输出已清理（原约 3 字符）");
  EXPECT_EQ(reply_note(r.messages[2]), "较早的工具输出已清理（原约 2 字符）");
  EXPECT_EQ(reply_note(r.messages[3]), "较早的工具输出已清理（原约 7 字符）");
  EXPECT_EQ(std::get<ToolReply>(r.messages[1]).content.dump(),
            R"({"pruned":true,"note":"较早的工具输出已清理（原约 3 字符）"})");
  EXPECT_EQ(std::get<ToolReply>(r.messages[4]).content, "kept");
}

// Servers refuse an assistant message with calls that the replies to its calls do not follow: a
// call left without a result (the application stopped while it waited) is answered right after its
// call's other replies, before the next user message.
TEST(Render, ACallLeftWithoutResultIsAnsweredRightAfterItsCallsOtherResults) {
  LogBuilder b;
  b.user("q").calls({"c1", "c2"}).result("c1", "r1").result("c1", "again").turn(2).user("later");
  const auto r = event_log_render(b.conversation, {});
  ASSERT_EQ(r.messages.size(), 6u);
  EXPECT_EQ(std::get<Assistant>(r.messages[1]).tool_calls.size(), 2u);
  EXPECT_EQ(std::get<ToolReply>(r.messages[2]).content, "r1");
  const auto& interrupted = std::get<ToolReply>(r.messages[3]);
  EXPECT_EQ(interrupted.call_id, "c2");
  EXPECT_EQ(interrupted.content.dump(), R"({"error":"interrupted before tool result","interrupted":true})");
  // The second result answers no call: a note, not a tool message without its call.
  EXPECT_EQ(std::get<User>(r.messages[4]).text, "[工具输出（调用 c1）没有对应的调用，作为备注附上]\nagain");
  EXPECT_EQ(std::get<User>(r.messages[5]).text, "later");
}

// Calls whose server-chosen ids are not unique: the id a call takes in its session, the render of
// their replies and the pruning of their outputs, for logs of this version and of earlier ones
// (which kept the server's ids as they came).

bool made_up(const std::string& id) {
  return id.size() == 21 && id.starts_with("call_") &&
         id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

// What each message is, as "user:text", "calls:id,id", "reply:id=content" (a pruned or interrupted
// reply as "reply:id=pruned" or "reply:id=interrupted").
std::vector<std::string> shapes(const std::vector<RequestMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (const auto* u = std::get_if<User>(&m)) {
      out.push_back("user:" + u->text);
    } else if (const auto* a = std::get_if<Assistant>(&m)) {
      std::string ids;
      for (const auto& call : a->tool_calls) ids += (ids.empty() ? "" : ",") + call.id;
      out.push_back("calls:" + ids);
    } else {
      const auto& r = std::get<ToolReply>(m);
      const std::string content = r.content.contains("pruned")        ? "pruned"
                                  : r.content.contains("interrupted") ? "interrupted"
                                                                      : r.content.get<std::string>();
      out.push_back("reply:" + r.call_id + "=" + content);
    }
  }
  return out;
}

TEST(CallIds, ACallTakesAnIdNoEarlierCallOfItsSessionCarries) {
  LogBuilder log;
  log.calls({"call_1"}).result("call_1", "r").result("orphan", "o");
  std::vector<ToolCall> calls;
  for (const char* id : {"call_1", "", "x", "x", "y", "orphan"}) calls.push_back({id, "t", Json::object()});
  give_calls_their_own_ids(log.conversation.log, calls);
  EXPECT_TRUE(made_up(calls[0].id)) << calls[0].id;  // a later answer's call_1
  EXPECT_TRUE(made_up(calls[1].id)) << calls[1].id;  // none given
  EXPECT_EQ(calls[2].id, "x");                       // the server's own, when it is new
  EXPECT_TRUE(made_up(calls[3].id)) << calls[3].id;  // the second x of one answer
  EXPECT_EQ(calls[4].id, "y");
  EXPECT_TRUE(made_up(calls[5].id)) << calls[5].id;  // a result already carries it
  std::set<std::string> ids;
  for (const auto& call : calls) ids.insert(call.id);
  EXPECT_EQ(ids.size(), calls.size());
  EXPECT_NE(made_up_call_id(), made_up_call_id());
}

TEST(CallIds, RepliesFollowTheirAnswerInTheOrderOfItsCalls) {
  LogBuilder log;
  // The second call refused at once, the first run afterwards; a second result of `a` is a note
  // where it lies; `c` never got its result (the application stopped while it waited).
  log.user("q").calls({"a", "b", "c"}).result("b", "refused").result("a", "ran").result("a", "again");
  log.turn(2).user("later").calls({"d"}).result("d", "done");
  EXPECT_EQ(shapes(log.render()),
            (std::vector<std::string>{"user:q", "calls:a,b,c", "reply:a=ran", "reply:b=refused",
                                      "reply:c=interrupted",
                                      "user:[工具输出（调用 a）没有对应的调用，作为备注附上]\nagain",
                                      "user:later", "calls:d", "reply:d=done"}));
}

// A pruning names the ids of the outputs recorded before it. A server that numbers its calls
// afresh in each answer gives a later output one of those ids: it is a new output, sent whole, and
// may be chosen by a later pruning.
TEST(CallIds, APruningCoversOnlyTheOutputsRecordedBeforeIt) {
  LogBuilder log;
  log.turn(1).user("one").calls({"call_1"}).result("call_1", "old").pruned({"call_1"});
  log.turn(2).user("two").calls({"call_1"}).result("call_1", "new");
  EXPECT_EQ(shapes(log.render()), (std::vector<std::string>{"user:one", "calls:call_1", "reply:call_1=pruned",
                                                            "user:two", "calls:call_1", "reply:call_1=new"}));

  const std::string big(45000 * 4, 'a');  // 45000 tokens
  LogBuilder reused;
  reused.turn(1).calls({"call_1"}).result("call_1", big).pruned({"call_1"});
  reused.turn(2).calls({"call_1"}).result("call_1", big);
  reused.turn(3).calls({"call_2"}).result("call_2", big);
  EXPECT_EQ(select_tool_outputs_to_prune(reused.conversation.log.events), std::vector<std::string>{"call_1"});
  EXPECT_EQ(select_tool_outputs_to_prune(reused.conversation.log.events, {}),
            std::vector<std::string>{"call_1"});
  reused.pruned({"call_1"});
  EXPECT_TRUE(select_tool_outputs_to_prune(reused.conversation.log.events).empty());
}

// Two calls of one answer under one id, as an earlier version kept them: the results answer the
// calls in the order they came, each once, and both replies carry the id the calls carry.
TEST(CallIds, TwoCallsOfOneIdInAnEarlierLogAreEachAnsweredOnce) {
  LogBuilder log;
  log.user("q").calls({"x", "x"}).result("x", "first").result("x", "second").user("next");
  EXPECT_EQ(shapes(log.render()), (std::vector<std::string>{"user:q", "calls:x,x", "reply:x=first",
                                                            "reply:x=second", "user:next"}));
}

TEST(Compaction, EstimatesTokensOfNarrowAndWideText) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("你"), 1u);
  EXPECT_EQ(estimate_tokens("你好世界啊"), 3u);
  EXPECT_EQ(estimate_tokens("你好ab"), 3u);  // ceil(6/5) + ceil(2/4)

  // Five of one character: three tokens when it counts as wide, two otherwise. The edges of every
  // wide block, and the first character past each.
  struct Case {
    const char* character;
    bool wide;
  };
  const Case cases[] = {
      {"\u2FFF", false},     {"\u3000", true},     {"\u303F", true},     {"\u3040", true},
      {"\u30FF", true},      {"\u3100", false},    {"\u33FF", false},    {"\u3400", true},
      {"\u4DBF", true},      {"\u4DC0", false},    {"\u4E00", true},     {"\u9FFF", true},
      {"\uA000", false},     {"\uF8FF", false},    {"\uF900", true},     {"\uFAFF", true},
      {"\uFB00", false},     {"\uFF00", true},     {"\uFFEF", true},     {"\uFFF0", false},
      {"\U0001FFFF", false}, {"\U00020000", true}, {"\U0002A6DF", true}, {"\U0002A6E0", false},
      {"\U0001F600", false}, {"\u00E9", false},
  };
  for (const Case& c : cases) {
    std::string five;
    for (int i = 0; i < 5; ++i) five += c.character;
    EXPECT_EQ(estimate_tokens(five), c.wide ? 3u : 2u) << c.character;
  }
}

TEST(Compaction, TranscriptLines) {
  LogBuilder b;
  b.user("问");
  b.add(EventKind::Reasoning{" \n\u3000"}).add(EventKind::Reasoning{"  想 "});
  b.add(EventKind::ModelMessage{"", {{"c1", "shell", Json::parse(R"({"cmd":"ls"})")}}});
  b.result("c1", std::string(2000, 'x'))
      .result("c2", std::string(2001, 'y'), false)
      .result("c3", Json::parse("[1]"));
  const auto lines = render_transcript(b.conversation.log.events);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[用户]: 问");
  EXPECT_EQ(lines[1], "[推理]: 想");
  EXPECT_EQ(lines[2], R"([助手 工具调用]: shell({"cmd":"ls"}))");
  EXPECT_EQ(lines[3], "[工具结果]: " + std::string(2000, 'x'));
  EXPECT_EQ(lines[4], "[工具错误]: " + std::string(2000, 'y') + "\n[已截断]");
  EXPECT_EQ(lines[5], "[工具结果]: [1]");

  EXPECT_EQ(fit_transcript({"abcd", "abcd"}, 10), (std::pair<std::string, std::size_t>{"abcd\n\nabcd", 0}));
  EXPECT_EQ(fit_transcript({"abcd", "abcd"}, 2), (std::pair<std::string, std::size_t>{"abcd\n\nabcd", 0}));
  EXPECT_EQ(fit_transcript({"abcdefgh", "abcd"}, 1), (std::pair<std::string, std::size_t>{"abcd", 1}));
  EXPECT_EQ(fit_transcript({"abcd", "abcd"}, 0), (std::pair<std::string, std::size_t>{"", 2}));
}

TEST(Compaction, PruningReturnsOnlyTheOlderLargeOutput) {
  const std::string big(45000 * 4, 'a');    // 45000 tokens
  const std::string small(10000 * 4, 'b');  // 10000 tokens
  LogBuilder b;
  b.turn(1)
      .calls({"old", "new"})
      .result("old", big)
      .result("new", small)
      .turn(2)
      .calls({"cur"})
      .result("cur", big);
  EXPECT_EQ(select_tool_outputs_to_prune(b.conversation.log.events, {}), std::vector<std::string>{"old"});
  EXPECT_TRUE(select_tool_outputs_to_prune(b.conversation.log.events, {"old"}).empty());

  LogBuilder single;  // one turn: nothing, whatever the sizes
  single.turn(1).result("a", big).result("b", big);
  EXPECT_TRUE(select_tool_outputs_to_prune(single.conversation.log.events, {}).empty());
}

TEST(Compaction, EstimatesAContext) {
  ModelRequest request;
  request.system = "abcd";
  request.messages.emplace_back(User{"abcd", {}, {}, {}});
  request.messages.emplace_back(Assistant{"abcd", {{"c", "t", Json::parse(R"({"a":1})")}}});
  request.messages.emplace_back(ToolReply{"ab", "c"});  // counted with its quotes
  request.tools.push_back(tool_spec_new("t", "abcd"));
  const ContextBreakdown b = estimate_context(request);
  EXPECT_EQ(b, (ContextBreakdown{1 + 1 + 2, 1, 5 + 1, 1, 0, 4 + 1 + 6 + 1}));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The counts of a value's JSON text, taken without writing it, match the written text.
TEST(Compaction, JsonTextIsCountedAsWritten) {
  std::string invalid = "a\xff\xc3(b\xed\xa0\x80";
  const std::vector<Json> values = {
      Json(),
      Json(true),
      Json(-12),
      Json(18446744073709551615u),
      Json(2.5),
      Json(1e300),
      Json("plain"),
      Json("quote\" back\\ \b\t\n\f\r \x01\x1f end"),
      Json("中文，全角ＡＢ と かな 𠀀 é"),
      Json(invalid),
      Json::array(),
      Json::object(),
      Json::parse(R"({"a":[1,{"b":"c","键":[]}],"":null,"d":{}})"),
  };
  for (const auto& v : values) {
    CharCounts counted;
    count_json_text(v, counted);
    CharCounts written;
    count_text(base::write_json_value(v), written);
    EXPECT_EQ(counted.wide, written.wide) << v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(counted.narrow, written.narrow) << v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace agent
