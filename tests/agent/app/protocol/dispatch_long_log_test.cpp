// Through the application as the host builds it: a session whose log runs to gigabytes is opened
// (get_events) and turned in (send, the fake model answering) with the process's memory flat. The
// log is read from its last stretch only, the window begins with the note that says so, and what
// lies before stays on disk untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/proc_files.hpp"

namespace agent::app::dispatch_long_log_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// Far past what a read of the log may take; sparse, so it costs the disk nothing.
constexpr std::uint64_t kHugeLog = std::uint64_t{2} << 30;
// What memory may grow by over a case: well above the bounded read and its parse, far below the
// gigabytes that reading the whole log took.
constexpr long kMemoryGrowthKiB = 384L * 1024;

void stored_session(DispatchRig& rig, const std::string& id, std::uint64_t first_seq, std::size_t events) {
  SessionMeta meta;
  meta.id = id;
  meta.title = "长会话";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  std::vector<SessionEvent> log;
  for (std::uint64_t seq = first_seq; seq < first_seq + events; ++seq)
    log.push_back(SessionEvent{seq, base::SystemTime{}, EventKind::Note{"n" + std::to_string(seq)}});
  ASSERT_TRUE(rig.app->store->append_events(id, log));
}

void grow_to(const fs::path& file, std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::vector<std::string> kinds_and_texts(const Json& events) {
  std::vector<std::string> out;
  for (const Json& event : events) {
    std::string entry = event["kind"].get<std::string>();
    if (event.contains("text") && event["text"].is_string()) entry += ":" + event["text"].get<std::string>();
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_bounded_note(const Json& event) {
  return event["kind"] == "note" && event["seq"] == 0 &&
         event["text"].get<std::string>().find("仍完整保存在磁盘上") != std::string::npos;
}

enum class Shape {
  EventsThenHugeTail,  // events, then gigabytes of zeros without a line feed
  HugeHoleThenEvents,  // gigabytes of zeros, then the newest events at the end
};

TEST(DispatchLongLog, AGigabyteLogIsOpenedAndTurnedInWithMemoryFlat) {
  const Shape shapes[] = {Shape::EventsThenHugeTail, Shape::HugeHoleThenEvents};
  for (const Shape shape : shapes) {
    SCOPED_TRACE(shape == Shape::EventsThenHugeTail ? "events, then a huge tail"
                                                    : "a huge hole, then events");
    DispatchRig rig;
    const fs::path log = rig.root() / "data" / "sessions" / "s1" / "log.jsonl";
    if (shape == Shape::EventsThenHugeTail) {
      stored_session(rig, "s1", 1, 3);
      grow_to(log, kHugeLog);
    } else {
      stored_session(rig, "s1", 1, 3);
      grow_to(log, kHugeLog);
      // Appended after the cut line the hole ends in, as the store appends after a crash.
      std::vector<SessionEvent> newest;
      for (std::uint64_t seq = 4; seq <= 8; ++seq)
        newest.push_back(SessionEvent{seq, base::SystemTime{}, EventKind::Note{"n" + std::to_string(seq)}});
      ASSERT_TRUE(rig.app->store->append_events("s1", newest));
    }
    const std::uint64_t size_before = fs::file_size(log);
    const long before = static_cast<long>(test_support::own_status_kib("VmHWM"));

    const Json opened =
        DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1","limit":3})"));
    const long after_opening = static_cast<long>(test_support::own_status_kib("VmHWM"));
    std::fprintf(stderr, "peak RSS: %ld KiB before opening, %ld KiB after\n", before, after_opening);
    EXPECT_LT(after_opening - before, kMemoryGrowthKiB);
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const Json& window = opened["data"];
    EXPECT_EQ(window["title"], "长会话");
    if (shape == Shape::EventsThenHugeTail) {
      // Nothing readable in the last stretch: the note alone, as the log's only line read.
      EXPECT_EQ(window["total"], 1);
      EXPECT_EQ(window["start"], 0);
      EXPECT_EQ(window["events"].size(), 1u) << window.dump();
      EXPECT_TRUE(!window["events"].empty() && is_bounded_note(window["events"][0])) << window.dump();
    } else {
      // The note, then the five newest events; the window asked for is the last three.
      EXPECT_EQ(window["total"], 6);
      EXPECT_EQ(window["start"], 3);
      EXPECT_EQ(kinds_and_texts(window["events"]),
                (std::vector<std::string>{"note:n6", "note:n7", "note:n8"}));
      const Json older =
          DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1","limit":3,"before":3})"));
      ASSERT_EQ(older["ok"], true) << older.dump();
      EXPECT_EQ(older["data"]["start"], 0);
      const auto first = kinds_and_texts(older["data"]["events"]);
      EXPECT_TRUE(first.size() == 3 && is_bounded_note(older["data"]["events"][0]) && first[1] == "note:n4")
          << older.dump();
    }

    rig.chat->script({"长会话里的回答"});
    const Json turned = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
    const long after_turn = static_cast<long>(test_support::own_status_kib("VmHWM"));
    std::fprintf(stderr, "peak RSS: %ld KiB after the turn\n", after_turn);
    EXPECT_LT(after_turn - before, kMemoryGrowthKiB);
    ASSERT_EQ(turned["ok"], true) << turned.dump();
    EXPECT_EQ(turned["data"]["final_text"], "长会话里的回答") << turned.dump();
    EXPECT_EQ(turned["data"]["reason"], "completed") << turned.dump();

    // The turn's events are appended; nothing before them was rewritten.
    EXPECT_GT(fs::file_size(log), size_before);
    const Json reopened =
        DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1","limit":2})"));
    ASSERT_EQ(reopened["ok"], true) << reopened.dump();
    const auto last = kinds_and_texts(reopened["data"]["events"]);
    EXPECT_TRUE(last.size() == 2 && last[1] == "turn_ended") << reopened.dump();
  }
}

// Each "tool" message of a model request whose call no earlier assistant message of it made: a
// reply an OpenAI-compatible endpoint refuses.
std::vector<std::string> replies_without_their_call(const std::string& body) {
  auto parsed = base::parse_json_text(body, base::decode_json_value);
  if (!parsed || !(*parsed)["messages"].is_array()) return {"(no messages in " + body + ")"};
  std::vector<std::string> called;
  std::vector<std::string> orphans;
  for (const Json& message : (*parsed)["messages"]) {
    if (message["role"] == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array())
      for (const Json& call : message["tool_calls"]) called.push_back(call["id"].get<std::string>());
    if (message["role"] == "tool") {
      const std::string id = message["tool_call_id"].get<std::string>();
      if (std::ranges::find(called, id) == called.end()) orphans.push_back(id);
    }
  }
  return orphans;
}

// The last stretch of a long log begins between a tool call (before it, unread) and its result: the
// next turn's model request carries no reply to a call it does not hold.
TEST(DispatchLongLogWindow, TheNextRequestCarriesNoToolReplyWithoutItsCall) {
  DispatchRig rig;
  SessionMeta meta;
  meta.id = "s1";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  const ToolCall call{"call-1", "fs_read", Json{{"path", "a.txt"}}};
  const auto event = [](std::uint64_t seq, EventKind kind) {
    return SessionEvent{seq, base::SystemTime{}, std::move(kind)};
  };
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "读文件"}), event(2, EventKind::UserMessage{"读文件", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {call}}), event(4, EventKind::ToolInvoked{call})}));
  // The rest of the turn begins past what a read takes from the log's end.
  const fs::path log = rig.root() / "data" / "sessions" / "s1" / "log.jsonl";
  grow_to(log, std::uint64_t{96} << 20);
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(5, EventKind::ToolResult{"call-1", true, Json{{"content", "文件内容"}}}),
       event(6, EventKind::ModelMessage{std::string("读完了"), {}}),
       event(7, EventKind::TurnEnded{1, TurnEndReason::Completed, 2, std::nullopt}),
       event(8, EventKind::TurnStarted{2, "再读一次"}), event(9, EventKind::UserMessage{"再读一次", {}, {}}),
       event(10,
             EventKind::ModelMessage{std::nullopt, {ToolCall{"call-2", "fs_read", Json{{"path", "a.txt"}}}}}),
       event(11, EventKind::ToolResult{"call-2", true, Json{{"content", "文件内容"}}}),
       event(12, EventKind::ModelMessage{std::string("又读完了"), {}}),
       event(13, EventKind::TurnEnded{2, TurnEndReason::Completed, 2, std::nullopt})}));

  rig.chat->script({"接着来"});
  const Json turned = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
  ASSERT_EQ(turned["ok"], true) << turned.dump();
  EXPECT_EQ(turned["data"]["final_text"], "接着来") << turned.dump();
  // The turn's request, the one that offers the tools (the session's title is asked for after it).
  const auto bodies = rig.chat->bodies();
  const auto turn = std::ranges::find_if(
      bodies, [](const std::string& body) { return body.find(R"("tools":)") != std::string::npos; });
  ASSERT_NE(turn, bodies.end());
  EXPECT_EQ(replies_without_their_call(*turn), std::vector<std::string>{}) << *turn;
  // The whole turn the stretch holds is still sent.
  EXPECT_NE(turn->find("再读一次"), std::string::npos) << *turn;
  EXPECT_NE(turn->find("call-2"), std::string::npos) << *turn;
}

// The application was stopped while the tools of a call ran: the last stretch of the log holds
// only their results, whose call lies before it. The next turn numbers its events after them, so
// that no seq stands twice in the log.
TEST(DispatchLongLogWindow, ATurnAfterAStretchOfResultsOnlyNumbersOnAfterThem) {
  DispatchRig rig;
  SessionMeta meta;
  meta.id = "s1";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  const ToolCall first{"call-1", "fs_read", Json{{"path", "a.txt"}}};
  const ToolCall second{"call-2", "fs_read", Json{{"path", "b.txt"}}};
  const auto event = [](std::uint64_t seq, EventKind kind) {
    return SessionEvent{seq, base::SystemTime{}, std::move(kind)};
  };
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "读文件"}), event(2, EventKind::UserMessage{"读文件", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {first, second}})}));
  const fs::path log = rig.root() / "data" / "sessions" / "s1" / "log.jsonl";
  grow_to(log, std::uint64_t{96} << 20);
  ASSERT_TRUE(rig.app->store->append_events(
      "s1", {event(4, EventKind::ToolResult{"call-1", true, Json{{"content", "甲"}}}),
             event(5, EventKind::ToolResult{"call-2", true, Json{{"content", "乙"}}})}));

  rig.chat->script({"接着来"});
  const Json turned = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
  ASSERT_EQ(turned["ok"], true) << turned.dump();
  ASSERT_FALSE(turned["data"]["new_events"].empty()) << turned.dump();
  EXPECT_EQ(turned["data"]["new_events"][0]["seq"], 6) << turned.dump();
  const Json window = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})"));
  ASSERT_EQ(window["ok"], true) << window.dump();
  std::vector<std::uint64_t> stored;
  for (const Json& e : window["data"]["events"])
    if (e["seq"] != 0) stored.push_back(e["seq"].get<std::uint64_t>());
  EXPECT_TRUE(std::ranges::is_sorted(stored) && std::ranges::adjacent_find(stored) == stored.end())
      << window.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_long_log_test
