// Through the application as the host builds it: a session's log that a full disk or a killed
// process cut short. An append the disk refused partway leaves nothing of itself, a line a kill cut
// inside a character is skipped, and every whole event reads, before and after the next turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_session_log_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// Each event of a window as "<seq> <kind>".
std::vector<std::string> seqs_and_kinds(const Json& events) {
  std::vector<std::string> out;
  for (const Json& event : events)
    out.push_back(std::to_string(event["seq"].get<std::uint64_t>()) + " " + event["kind"].get<std::string>());
  return out;
}

Json all_events(DispatchRig& rig, const std::string& id) {
  return DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":")" + id + R"("})"));
}

Json send(DispatchRig& rig, const std::string& id, const std::string& text) {
  Json request = {{"cmd", "send"}, {"session_id", id}, {"text", text}};
  return DispatchRig::parse(rig.request(request.dump()));
}

// A user's text of some thousand Chinese characters: longer than the room a page of the disk has
// left, so that a write the full disk stops ends inside it, most often inside a character.
std::string long_chinese_text() {
  std::string text;
  while (text.size() < 6000) text += "磁盘已满时写下的问题";
  return text;
}

// Five sessions, each with a turn stored; then the disk fills and each takes a turn of Chinese
// text; then space comes back. Their logs differ in length by a byte each, so the appends the full
// disk stops end at different places in the text.
TEST(DispatchSessionLog, ATurnOfChineseTextOnAFullDiskLosesNoSessionOnceSpaceReturns) {
  DispatchRig rig;
  test_support::SmallFileSystem disk(rig.root() / "data" / "sessions", std::size_t{1} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  rig.chat->script({"已记下"});

  constexpr int kSessions = 5;
  std::vector<Json> stored(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    const Json first = send(rig, id, "第一轮" + std::string(static_cast<std::size_t>(i), 'a'));
    ASSERT_EQ(first["ok"], true) << first.dump();
    const Json events = all_events(rig, id);
    ASSERT_EQ(events["ok"], true) << events.dump();
    stored[static_cast<std::size_t>(i)] = events["data"]["events"];
  }

  disk.fill();
  for (int i = 0; i < kSessions; ++i) (void)send(rig, "s" + std::to_string(i), long_chinese_text());
  disk.free_space();

  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    SCOPED_TRACE(id);
    // Every event stored before the disk filled reads, and the log holds whole lines only.
    const Json after = all_events(rig, id);
    ASSERT_EQ(after["ok"], true) << after.dump();
    const auto before = seqs_and_kinds(stored[static_cast<std::size_t>(i)]);
    auto now = seqs_and_kinds(after["data"]["events"]);
    ASSERT_GE(now.size(), before.size()) << after.dump();
    now.resize(before.size());
    EXPECT_EQ(now, before);
    const std::string log = test_support::read_file(rig.root() / "data" / "sessions" / id / "log.jsonl");
    EXPECT_TRUE(log.ends_with('\n'));
    EXPECT_EQ(after["data"]["total"], after["data"]["events"].size());

    // The next turn runs and is stored after them.
    const Json next = send(rig, id, "空间回来了，继续");
    ASSERT_EQ(next["ok"], true) << next.dump();
    EXPECT_EQ(next["data"]["reason"], "completed") << next.dump();
    const Json last = all_events(rig, id);
    ASSERT_EQ(last["ok"], true) << last.dump();
    ASSERT_GT(last["data"]["events"].size(), after["data"]["events"].size());
    EXPECT_EQ(last["data"]["events"].back()["kind"], "turn_ended");
  }
}

// The process was killed while it appended the user's message: the log ends inside a Chinese
// character of it, and what followed was never written. The application starts again over it.
TEST(DispatchSessionLog, ALogCutInsideACharacterByAKillReadsEveryWholeEvent) {
  DispatchRig rig;
  rig.chat->script({"好的"});
  const Json first = send(rig, "s1", "中文问题甲乙丙");
  ASSERT_EQ(first["ok"], true) << first.dump();
  const fs::path log = rig.root() / "data" / "sessions" / "s1" / "log.jsonl";
  const std::string text = test_support::read_file(log);
  const std::size_t message = text.find(R"("kind":"user_message","text":"中文)");
  ASSERT_NE(message, std::string::npos) << text;
  const std::size_t line_start = text.rfind('\n', message) + 1;
  const std::size_t cut = text.find("中文", message) + 4;  // one byte into 文
  fs::resize_file(log, cut);

  rig.rebuild();
  const Json opened = all_events(rig, "s1");
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  // The whole lines before the cut one.
  const std::size_t whole =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
  EXPECT_EQ(opened["data"]["events"].size(), whole) << opened.dump();
  EXPECT_EQ(opened["data"]["total"], whole + 1);  // the cut line is a line of the log

  // The next turn is stored after the cut line, which stays on disk, and is skipped there too.
  const Json next = send(rig, "s1", "接着问");
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["data"]["reason"], "completed") << next.dump();
  EXPECT_TRUE(test_support::read_file(log).starts_with(text.substr(0, cut)));
  rig.rebuild();
  const Json reread = all_events(rig, "s1");
  ASSERT_EQ(reread["ok"], true) << reread.dump();
  const auto events = seqs_and_kinds(reread["data"]["events"]);
  ASSERT_GT(events.size(), whole);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + static_cast<long>(whole)),
            seqs_and_kinds(opened["data"]["events"]));
  EXPECT_EQ(reread["data"]["events"].back()["kind"], "turn_ended");
  EXPECT_EQ(send(rig, "s1", "再问一次")["ok"], true);
}

// A log as appends before the cut mark left it after a full disk: the user's message cut inside a
// Chinese character, ended by a line feed alone, and the lines of later appends after it. The
// session reads every whole event, and its next turn runs.
TEST(DispatchSessionLog, ALineCutInsideACharacterThatAnEarlierAppendEndedReadsAsCut) {
  DispatchRig rig;
  rig.chat->script({"好的"});
  ASSERT_EQ(send(rig, "s1", "中文问题甲乙丙")["ok"], true);
  ASSERT_EQ(send(rig, "s1", "第二轮")["ok"], true);
  const fs::path log = rig.root() / "data" / "sessions" / "s1" / "log.jsonl";
  const std::string text = test_support::read_file(log);
  const std::size_t message = text.find(R"("kind":"user_message","text":"中文)");
  ASSERT_NE(message, std::string::npos) << text;
  const std::size_t cut = text.find("中文", message) + 4;  // one byte into 文
  const std::size_t line_end = text.find('\n', message);
  test_support::write_file(log, text.substr(0, cut) + text.substr(line_end));
  const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n'));

  rig.rebuild();
  const Json opened = all_events(rig, "s1");
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["data"]["events"].size(), lines - 1) << opened.dump();
  EXPECT_EQ(opened["data"]["total"], lines);
  const Json next = send(rig, "s1", "接着问");
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["data"]["reason"], "completed") << next.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_session_log_test
