// The session store: id rules, appends (also after a line cut short by a crash), loads, windows,
// listing, metadata that degrades to absent, deletion; and the move of the profile directories.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/app/core/data_layout.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::store_test {

using test_support::read_file;
using test_support::write_file;
namespace {

using std::chrono::sys_days;

base::SystemTime at(int seconds) {
  return base::SystemTime(sys_days(std::chrono::year{2025} / 3 / 4)) + std::chrono::seconds(seconds);
}

SessionEvent note(std::uint64_t seq, std::string text = "n") {
  return SessionEvent{seq, at(static_cast<int>(seq)), EventKind::Note{std::move(text)}};
}

SessionMeta meta_of(std::string id, int updated, std::optional<std::string> title = std::nullopt) {
  SessionMeta meta;
  meta.id = std::move(id);
  meta.title = std::move(title);
  meta.created_at = StoredTime{at(0)};
  meta.updated_at = StoredTime{at(updated)};
  return meta;
}

std::vector<std::uint64_t> seqs(const std::vector<SessionEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& event : events) out.push_back(event.seq);
  return out;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(dir_ / "data");
    ASSERT_TRUE(opened);
    store_ = *opened;
  }
  std::filesystem::path session_dir(const std::string& id) const { return dir_ / "data" / "sessions" / id; }
  std::filesystem::path log_of(const std::string& id) const { return session_dir(id) / "log.jsonl"; }

  test_support::TempDir dir_;
  std::shared_ptr<FileSessionStore> store_;
};

TEST_F(SessionStoreTest, IdRules) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"a..b", false},   {"x.", false},   {"x ", false},
      {"aux", false},    {"Lpt9", false}, {"", false},
      {"a/b", false},    {"a\\b", false}, {std::string("a\0b", 3), false},
      {"con1", true},    {"COM10", true}, {"a.b", true},
      {"con.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto appended = store_->append_events(c.id, {note(1)});
    EXPECT_EQ(store_->session_path(c.id).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(appended);
      EXPECT_EQ(*store_->session_path(c.id), session_dir(c.id));
      EXPECT_TRUE(std::filesystem::exists(log_of(c.id)));
    } else {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), (AppError{AppErrorKind::BadRequest, "illegal session id '" + c.id + "'"}));
      EXPECT_FALSE(store_->load_session(c.id));
      EXPECT_FALSE(store_->delete_session(c.id));
    }
  }
}

TEST_F(SessionStoreTest, AppendWritesLinesAndAnEmptyBatchTouchesNothing) {
  ASSERT_TRUE(store_->append_events("s1", {}));
  EXPECT_FALSE(std::filesystem::exists(session_dir("s1")));
  ASSERT_TRUE(store_->append_events("s1", {note(1), note(2)}));
  ASSERT_TRUE(store_->append_events("s1", {note(3)}));
  EXPECT_EQ(read_file(log_of("s1")), write_session_event(note(1)) + "\n" + write_session_event(note(2)) +
                                         "\n" + write_session_event(note(3)) + "\n");
}

// A crash left the last line cut short, without its line feed: the next append must not glue its
// first event onto it.
TEST_F(SessionStoreTest, CutLastLineIsReportedAndAnEventAppendedAfterItLoads) {
  ASSERT_TRUE(store_->append_events("s1", {note(1)}));
  write_file(log_of("s1"), "\n" + write_session_event(note(2)) + "\n{\"seq\":3,\"ts\":\"2025-03", true);
  ASSERT_TRUE(store_->append_events("s1", {note(4), note(5)}));

  testing::internal::CaptureStderr();
  auto loaded = store_->load_session("s1");
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(seqs(loaded->log.events), (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_TRUE(diagnostics.starts_with("[store] 会话 s1 第 4 行损坏（并发残迹或崩溃残留），已跳过："))
      << diagnostics;
  EXPECT_EQ(std::ranges::count(diagnostics, '\n'), 1);
}

// A line an append left cut short is skipped whatever its bytes: the last one without its line
// feed, one the next append marked as cut, or one cut inside a character that an earlier append
// ended with a line feed alone. Bytes that are no text on any other line still make the log
// damaged, said in Chinese with the line.
TEST_F(SessionStoreTest, ACutLineIsSkippedWhateverItsBytesAndOtherBadBytesAreADamagedLog) {
  struct Case {
    const char* name;
    std::string after_first;                           // what follows the first event's line
    std::optional<std::vector<std::uint64_t>> loaded;  // none: the log is damaged
  };
  const std::string second = write_session_event(note(2)) + "\n";
  const Case cases[] = {
      {"cut inside a character, last", "{\"seq\":2,\"ts\":\"\xe4\xb8", std::vector<std::uint64_t>{1}},
      {"cut, marked, then more", "\xe4\xb8\xff\r\n" + second, std::vector<std::uint64_t>{1, 2}},
      {"cut inside a character, ended by a line feed alone", "{\"seq\":2,\"text\":\"\xe4\xb8\n" + second,
       std::vector<std::uint64_t>{1, 2}},
      {"bad bytes on a whole line", "\xe4\xb8x\n" + second, std::nullopt},
      {"a stray continuation byte at a line's end", "\"\x80\n" + second, std::nullopt},
      {"a character's first bytes after bad ones", "\xff\xe4\xb8\n" + second, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + std::to_string(&c - cases);
    write_file(log_of(id), write_session_event(note(1)) + "\n" + c.after_first);
    testing::internal::CaptureStderr();
    auto loaded = store_->load_session(id);
    auto window = store_->read_event_window(id, std::nullopt, std::nullopt);
    testing::internal::GetCapturedStderr();
    if (c.loaded) {
      ASSERT_TRUE(loaded && window);
      EXPECT_EQ(seqs(loaded->log.events), *c.loaded);
      EXPECT_EQ(seqs(window->events), *c.loaded);
      EXPECT_EQ(window->total, c.loaded->size() + 1);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(),
                (AppError{AppErrorKind::Io, "会话日志 log.jsonl 的第 2 行不是 UTF-8 文本，日志已损坏"}));
      ASSERT_FALSE(window);
      EXPECT_EQ(window.error(), loaded.error());
    }
  }
}

TEST_F(SessionStoreTest, LoadSortsBySeqAndContinuesNumberingAfterTheLargest) {
  ASSERT_TRUE(store_->append_events("s1", {note(3, "c"), note(1, "a"), note(7, "d"), note(1, "b")}));
  auto meta = meta_of("s1", 1);
  meta.system = "系统提示";
  ASSERT_TRUE(store_->save_meta(meta));
  auto loaded = store_->load_session("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(seqs(loaded->log.events), (std::vector<std::uint64_t>{1, 1, 3, 7}));
  EXPECT_EQ(std::get<EventKind::Note>(loaded->log.events[0].kind).text, "a");  // stable among equals
  EXPECT_EQ(loaded->system, "系统提示");
  EXPECT_TRUE(loaded->log.listeners.empty());
  EXPECT_EQ(push_event(loaded->log, EventKind::Note{"next"}).seq, 8u);
}

TEST_F(SessionStoreTest, MissingSessionsAndUnreadableLogs) {
  auto missing = store_->load_session("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (AppError{AppErrorKind::NotFound, "session 'nope'"}));
  EXPECT_EQ(store_->read_event_window("nope", std::nullopt, std::nullopt).error(), missing.error());

  // Metadata without a log: an empty window with its title; not loadable.
  ASSERT_TRUE(store_->save_meta(meta_of("m1", 1, "标题")));
  auto window = store_->read_event_window("m1", 3, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->events.empty());
  EXPECT_EQ(window->title, "标题");
  EXPECT_EQ(window->total, 0u);
  EXPECT_EQ(store_->load_session("m1").error(), (AppError{AppErrorKind::NotFound, "session 'm1'"}));

  write_file(log_of("bad"), write_session_event(note(1)) + "\n\xff\xfe\n");
  auto invalid = store_->load_session("bad");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, AppErrorKind::Io);
  EXPECT_EQ(store_->read_event_window("bad", std::nullopt, std::nullopt).error().kind, AppErrorKind::Io);
}

TEST_F(SessionStoreTest, WindowsCountNonBlankLines) {
  std::string text;
  for (std::uint64_t i = 0; i < 10; ++i) {
    text += write_session_event(note(i + 1)) + "\n";
    if (i % 3 == 0) text += "  \r\n\n";  // blank lines count nowhere
  }
  write_file(log_of("s1"), text);
  ASSERT_TRUE(store_->save_meta(meta_of("s1", 1, "窗口")));
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> before;
    std::uint64_t start;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {
      {3, std::nullopt, 7, {8, 9, 10}},
      {3, 5, 2, {3, 4, 5}},
      {20, std::nullopt, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {std::nullopt, 20, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {std::nullopt, 0, 0, {}},
      {0, std::nullopt, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit.value_or(99) << " before " << c.before.value_or(99));
    auto window = store_->read_event_window("s1", c.limit, c.before);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->total, 10u);
    EXPECT_EQ(window->start, c.start);
    EXPECT_EQ(seqs(window->events), c.seqs);
    EXPECT_EQ(window->title, "窗口");
  }
}

TEST_F(SessionStoreTest, WindowSkipsABadLineWithItsIndexAndKeepsFileOrder) {
  write_file(log_of("s1"),
             write_session_event(note(5)) + "\nnot json\n" + write_session_event(note(2)) + "\n");
  testing::internal::CaptureStderr();
  auto window = store_->read_event_window("s1", 2, std::nullopt);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->start, 1u);
  EXPECT_EQ(seqs(window->events), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(diagnostics.starts_with("[store] 事件窗口坏行已跳过（session 's1' line 2）：")) << diagnostics;
  EXPECT_EQ(seqs(store_->read_event_window("s1", std::nullopt, std::nullopt)->events),
            (std::vector<std::uint64_t>{5, 2}));
}

// The log is read a mebibyte at a time, and at most its last 64 MiB are read at all.
class SessionLogTail : public SessionStoreTest {
 protected:
  static constexpr std::uint64_t kBound = std::uint64_t{64} << 20;
  // Makes the log `size` bytes long: a hole (zeros, no line feed) after what it holds.
  void grow_to(const std::string& id, std::uint64_t size) { std::filesystem::resize_file(log_of(id), size); }
  static std::string text_of(const SessionEvent& event) {
    const auto* note = std::get_if<EventKind::Note>(&event.kind);
    return note ? note->text : "";
  }
};

// Lines longer than a read, Chinese text across a read's end, carriage returns and blank lines
// read as they did when the whole log was read at once.
TEST_F(SessionLogTail, LinesAcrossTheReadsReadWhole) {
  std::string long_text;
  while (long_text.size() < (std::size_t{5} << 19)) long_text += "长行";  // 2.5 MiB, 3 bytes a character
  ASSERT_TRUE(store_->append_events("s1", {note(1, long_text), note(2, "短")}));
  write_file(log_of("s1"), "\n   \n" + write_session_event(note(3, "回车")) + "\r\n", true);
  ASSERT_TRUE(store_->append_events("s1", {note(4, long_text + "尾")}));

  auto loaded = store_->load_session("s1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(seqs(loaded->log.events), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(text_of(loaded->log.events[0]), long_text);
  EXPECT_EQ(text_of(loaded->log.events[2]), "回车");
  EXPECT_EQ(text_of(loaded->log.events[3]), long_text + "尾");

  auto window = store_->read_event_window("s1", 2, 3);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->total, 4u);
  EXPECT_EQ(window->start, 1u);
  EXPECT_EQ(seqs(window->events), (std::vector<std::uint64_t>{2, 3}));
}

// Past the bound: the lines that begin in the last 64 MiB are read, the one cut by the bound is
// left with everything before it (no report of it as damaged), the window begins with a note that
// says so, counted as the log's first line, and paging back reaches it.
TEST_F(SessionLogTail, ALogPastTheBoundIsReadFromItsTailWithANoteSayingSo) {
  ASSERT_TRUE(store_->save_meta(meta_of("s1", 1, "长")));
  ASSERT_TRUE(store_->append_events("s1", {note(1, "最早")}));
  grow_to("s1", kBound * 3);
  std::vector<SessionEvent> newest;
  for (std::uint64_t seq = 2; seq <= 6; ++seq) newest.push_back(note(seq, "n" + std::to_string(seq)));
  ASSERT_TRUE(store_->append_events("s1", newest));

  testing::internal::CaptureStderr();
  auto loaded = store_->load_session("s1");
  auto last = store_->read_event_window("s1", 2, std::nullopt);
  auto first = store_->read_event_window("s1", 2, 2);
  auto all = store_->read_event_window("s1", std::nullopt, std::nullopt);
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(loaded);
  EXPECT_EQ(seqs(loaded->log.events), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  ASSERT_TRUE(last && first && all);
  EXPECT_EQ(last->total, 6u);
  EXPECT_EQ(last->start, 4u);
  EXPECT_EQ(seqs(last->events), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(last->title, "长");
  EXPECT_EQ(first->start, 0u);
  ASSERT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->events[0].seq, 0u);
  EXPECT_NE(text_of(first->events[0]).find("仍完整保存在磁盘上"), std::string::npos)
      << text_of(first->events[0]);
  EXPECT_EQ(first->events[1].seq, 2u);
  EXPECT_EQ(all->events.size(), 6u);
  // One line for the four reads of the log at this length, and no line reported damaged.
  EXPECT_EQ(std::ranges::count(diagnostics, '\n'), 1) << diagnostics;
  EXPECT_NE(diagnostics.find("[store] 会话 s1 的日志有 " +
                             std::to_string(std::filesystem::file_size(log_of("s1"))) +
                             " 字节，超过一次读取的上限 " + std::to_string(kBound) + " 字节"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("损坏"), std::string::npos) << diagnostics;

  // Nothing readable in the tail: the note alone.
  ASSERT_TRUE(store_->append_events("s2", {note(1)}));
  grow_to("s2", kBound * 2);
  auto hole = store_->read_event_window("s2", 10, std::nullopt);
  ASSERT_TRUE(hole);
  EXPECT_EQ(hole->total, 1u);
  ASSERT_EQ(hole->events.size(), 1u);
  EXPECT_EQ(hole->events[0].seq, 0u);
  EXPECT_EQ(store_->read_event_window("s2", 10, 0)->events.size(), 0u);
  auto none = store_->load_session("s2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->log.events.empty());
}

// Text that is not UTF-8 in the part read still fails the read, however it falls across the reads
// (a character's first bytes before more text, not a line cut inside its last character).
TEST_F(SessionLogTail, TextThatIsNotUtf8InTheTailFailsTheRead) {
  ASSERT_TRUE(store_->append_events("s1", {note(1)}));
  grow_to("s1", kBound + 100);
  write_file(log_of("s1"), "\n" + write_session_event(note(2)) + "\n\xe9\x95x\n", true);
  EXPECT_EQ(store_->load_session("s1").error().kind, AppErrorKind::Io);
  EXPECT_EQ(store_->read_event_window("s1", 1, std::nullopt).error().kind, AppErrorKind::Io);
}

// A log just past the bound: the note gives each figure without rounding it up (the 982 bytes left
// unread are not "1 MiB"), and the log's line is written once for each length it is read at.
TEST_F(SessionLogTail, TheNoteSaysSmallFiguresAsTheyAreAndTheLineComesOncePerLength) {
  // A first line of 981 bytes and its line feed, then a hole past the bound, then the newest line.
  SessionEvent first = note(1, "");
  const std::size_t bare = write_session_event(first).size();
  std::get<EventKind::Note>(first.kind).text = std::string(981 - bare, 'x');
  ASSERT_TRUE(store_->append_events("s1", {first}));
  ASSERT_EQ(std::filesystem::file_size(log_of("s1")), 982u);
  grow_to("s1", kBound + 200);
  ASSERT_TRUE(store_->append_events("s1", {note(2, "最新")}));
  const std::uint64_t size = std::filesystem::file_size(log_of("s1"));

  testing::internal::CaptureStderr();
  auto window = store_->read_event_window("s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(store_->load_session("s1"));
  ASSERT_TRUE(store_->read_event_window("s1", 1, std::nullopt));
  ASSERT_TRUE(store_->append_events("s1", {note(3, "又一条")}));
  ASSERT_TRUE(store_->load_session("s1"));
  ASSERT_TRUE(store_->read_event_window("s1", 1, std::nullopt));
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(window);
  ASSERT_FALSE(window->events.empty());
  EXPECT_EQ(text_of(window->events[0]),
            "此会话的记录共 64 MiB，过长，这里只读取最近的 63.9 MiB；更早的 982 字节仍完整保存在磁盘上的 "
            "log.jsonl 中，未读取。");
  const auto lines_of = [&](std::string_view head) {
    std::size_t count = 0;
    for (std::size_t at = diagnostics.find(head); at != std::string::npos;
         at = diagnostics.find(head, at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(lines_of("[store] 会话 s1 的日志有 " + std::to_string(size) + " 字节"), 1u) << diagnostics;
  EXPECT_EQ(lines_of("[store] 会话 s1 的日志有 "), 2u) << diagnostics;
}

// A load from the tail begins at the first turn or compaction the tail holds; a tail inside one
// turn keeps its events but the results of calls it does not hold, and numbers on after the last
// event read. The kinds of the events after the bound, and the seqs loaded.
TEST_F(SessionLogTail, ALoadFromTheTailHoldsNoResultWithoutItsCall) {
  const auto call = [](std::string id) { return ToolCall{std::move(id), "fs_read", Json::object()}; };
  const auto result = [](std::string id) { return EventKind::ToolResult{std::move(id), true, Json("内容")}; };
  struct Case {
    const char* name;
    std::vector<EventKind> after_bound;  // numbered from seq 3
    std::vector<std::uint64_t> loaded;
  };
  const Case cases[] = {
      {"a turn follows",
       {result("c1"), EventKind::TurnStarted{2, "再来"}, EventKind::UserMessage{"再来", {}, {}}},
       {4, 5}},
      {"a compaction before the turn",
       {result("c1"), EventKind::Compacted{2, "摘要", CompactReason::AutoThreshold},
        EventKind::TurnStarted{2, "再来"}},
       {4, 5}},
      {"inside one turn",
       {result("c1"), EventKind::ModelMessage{std::nullopt, {call("c2")}}, result("c2")},
       {4, 5}},
      {"only results of calls before it", {result("c1"), result("c1")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + std::to_string(&c - cases);
    ASSERT_TRUE(store_->append_events(
        id, {SessionEvent{1, at(1), EventKind::TurnStarted{1, "读"}},
             SessionEvent{2, at(2), EventKind::ModelMessage{std::nullopt, {call("c1")}}}}));
    grow_to(id, kBound + 100);
    std::vector<SessionEvent> tail;
    for (const EventKind& kind : c.after_bound) tail.push_back(SessionEvent{3 + tail.size(), at(3), kind});
    ASSERT_TRUE(store_->append_events(id, tail));
    testing::internal::CaptureStderr();
    auto loaded = store_->load_session(id);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(seqs(loaded->log.events), c.loaded);
    // The log numbers on after the largest seq read, whatever it holds of them.
    EXPECT_EQ(loaded->log.last_seq, 2 + c.after_bound.size());
  }
}

// Absent as metadata; the session is still listed, without it, its times those of its log.
TEST_F(SessionStoreTest, MetaWithoutCreatedAtCountsAsAbsent) {
  ASSERT_TRUE(store_->append_events("s1", {note(1)}));
  const auto path = session_dir("s1") / "meta.json";
  write_file(path, R"({"id":"s1","title":"t","updated_at":"2025-03-04T00:00:00Z"})");
  testing::internal::CaptureStderr();
  auto meta = store_->load_meta("s1");
  auto listed = store_->list_sessions();
  auto window = store_->read_event_window("s1", std::nullopt, std::nullopt);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->has_value());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  SessionMeta without;
  without.id = "s1";
  const auto changed = std::filesystem::last_write_time(session_dir("s1") / "log.jsonl");
  without.created_at.at =
      std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::file_clock::to_sys(changed));
  without.updated_at = without.created_at;
  EXPECT_EQ(listed->front(), without);
  EXPECT_EQ(store_->listed_meta("s1").value(), without);
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->title.has_value());
  const std::string expected =
      "[store] meta 损坏，降级为无元数据（" + path.string() + "）：missing field `created_at`";
  EXPECT_NE(diagnostics.find(expected), std::string::npos) << diagnostics;
  EXPECT_EQ(std::ranges::count(diagnostics, '\n'), 3);
}

TEST_F(SessionStoreTest, SaveMetaCreatesTheSessionAndWritesEveryMember) {
  auto meta = meta_of("s1", 5, "标题");
  meta.persona = "expert:e1";
  ASSERT_TRUE(store_->save_meta(meta));
  EXPECT_EQ(read_file(session_dir("s1") / "meta.json"), write_session_meta(meta));
  EXPECT_EQ(store_->load_meta("s1").value(), meta);
  EXPECT_EQ(store_->save_meta(meta_of("a..b", 1)).error().kind, AppErrorKind::BadRequest);
}

TEST_F(SessionStoreTest, ListShowsReadableUserSessionsNewestFirst) {
  ASSERT_TRUE(store_->save_meta(meta_of("old", 1)));
  ASSERT_TRUE(store_->save_meta(meta_of("new", 9)));
  ASSERT_TRUE(store_->save_meta(meta_of("mid", 5)));
  ASSERT_TRUE(store_->save_meta(meta_of("subtask-1", 20)));
  ASSERT_TRUE(store_->append_events("nometa", {note(1)}));
  write_file(dir_ / "data" / "sessions" / "plain", "x");
  write_file(session_dir("AUX") / "meta.json", write_session_meta(meta_of("AUX", 30)));
  testing::internal::CaptureStderr();
  auto listed = store_->list_sessions();
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& meta : *listed) ids.push_back(meta.id);
  // A log without metadata is a session still (its metadata lost): listed, its times its log's.
  EXPECT_EQ(ids, (std::vector<std::string>{"nometa", "new", "mid", "old"}));
  EXPECT_EQ(diagnostics,
            "[store] 会话目录名非法，list 跳过（'AUX'）：bad request: illegal session id 'AUX'\n");
}

// One session's entry read alone, as the turn's lookups read it, answers what the whole listing
// holds for that id.
using ListedMeta = SessionStoreTest;

TEST_F(ListedMeta, OneEntryReadAloneIsTheListingsEntry) {
  ASSERT_TRUE(store_->save_meta(meta_of("old", 1)));
  auto full = meta_of("full", 9, "标题");
  full.policy_override = "full";
  full.workspace_id = "ws-1";
  ASSERT_TRUE(store_->save_meta(full));
  ASSERT_TRUE(store_->save_meta(meta_of("subtask-1", 20)));
  ASSERT_TRUE(store_->append_events("nometa", {note(1)}));
  write_file(dir_ / "data" / "sessions" / "plain", "x");
  write_file(session_dir("AUX") / "meta.json", write_session_meta(meta_of("AUX", 30)));
  write_file(session_dir("broken") / "meta.json", "{");
  write_file(session_dir("renamed") / "meta.json", write_session_meta(meta_of("other", 3)));
  std::filesystem::create_symlink(session_dir("full"), session_dir("linked"));
  testing::internal::CaptureStderr();
  for (const char* id : {"old", "full", "subtask-1", "nometa", "plain", "AUX", "broken", "renamed", "linked",
                         "absent", "a..b", ""}) {
    SCOPED_TRACE(id);
    const auto alone = store_->listed_meta(id);
    const auto listed = store_->SessionStore::listed_meta(id);  // the listing's entry
    ASSERT_TRUE(alone);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*alone, *listed);
  }
  // A folder whose metadata names another id is no session of that id either: a session's files
  // are found by their folder (load_session), and so is the entry read alone.
  EXPECT_FALSE(store_->listed_meta("other").value());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(store_->listed_meta("full").value(), full);
}

TEST_F(SessionStoreTest, DeleteRemovesTheSessionAndAMissingOneIsDeletedAlready) {
  ASSERT_TRUE(store_->append_events("s1", {note(1)}));
  ASSERT_TRUE(store_->save_meta(meta_of("s1", 1)));
  EXPECT_TRUE(store_->delete_session("s1"));
  EXPECT_FALSE(std::filesystem::exists(session_dir("s1")));
  EXPECT_TRUE(store_->delete_session("s1"));
  EXPECT_TRUE(store_->delete_session("never"));
}

TEST_F(SessionStoreTest, ExpertPersonaOfASession) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"expert:e1", "e1"},          {"expert:a:b", "a:b"},       {"team:t1", std::nullopt},
      {"expert:", std::nullopt},    {"Expert:e1", std::nullopt}, {"expert", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [persona, expected] : cases) {
    SCOPED_TRACE(persona.value_or("(none)"));
    auto meta = meta_of("s1", 1);
    meta.persona = persona;
    ASSERT_TRUE(store_->save_meta(meta));
    EXPECT_EQ(store_->session_expert_persona("s1"), expected);
  }
  EXPECT_EQ(store_->session_expert_persona("missing"), std::nullopt);
  EXPECT_EQ(store_->session_expert_persona("a..b"), std::nullopt);
}

// The profile directories move from <root>/config up to <root>.
class ProfileMigration : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_.path(); }
  test_support::TempDir dir_;
};

TEST_F(ProfileMigration, MovesAWholeDirectoryWhenTheTargetIsAbsent) {
  write_file(root() / "config" / "experts" / "a.json", "a");
  test_support::LogCapture log;
  migrate_profile_dirs(root());
  EXPECT_EQ(read_file(root() / "experts" / "a.json"), "a");
  EXPECT_FALSE(std::filesystem::exists(root() / "config" / "experts"));
  EXPECT_NE(log.text().find("专家档案目录已迁移：" + (root() / "config" / "experts").string() + " → " +
                            (root() / "experts").string()),
            std::string::npos)
      << log.text();
}

TEST_F(ProfileMigration, MergesWithTheTargetWinningAndKeepsLeftovers) {
  write_file(root() / "config" / "teams" / "a.json", "old a");
  write_file(root() / "config" / "teams" / "b.json", "b");
  write_file(root() / "teams" / "a.json", "new a");
  write_file(root() / "config" / "experts" / "c.json", "c");
  write_file(root() / "experts" / "d.json", "d");
  test_support::LogCapture log;
  migrate_profile_dirs(root());
  EXPECT_EQ(read_file(root() / "teams" / "a.json"), "new a");
  EXPECT_EQ(read_file(root() / "teams" / "b.json"), "b");
  EXPECT_EQ(read_file(root() / "config" / "teams" / "a.json"), "old a");
  EXPECT_NE(
      log.text().find("专家档案目录迁移有残留 1 项，旧目录保留：" + (root() / "config" / "teams").string()),
      std::string::npos)
      << log.text();
  // Experts merged whole: the emptied source is gone and the move is logged.
  EXPECT_EQ(read_file(root() / "experts" / "c.json"), "c");
  EXPECT_FALSE(std::filesystem::exists(root() / "config" / "experts"));
  EXPECT_NE(log.text().find("专家档案目录已迁移：" + (root() / "config" / "experts").string()),
            std::string::npos);
}

TEST_F(ProfileMigration, NothingToDoLogsNothing) {
  std::filesystem::create_directories(root() / "config");
  std::filesystem::create_directories(root() / "experts");
  test_support::LogCapture log;
  migrate_profile_dirs(root());
  EXPECT_EQ(log.text().find("专家档案"), std::string::npos) << log.text();
  EXPECT_TRUE(std::filesystem::exists(root() / "experts"));
}

TEST(DataLayout, HomeSkillRootOnlyWithAProfileFolder) {
  EXPECT_EQ(home_skill_root(std::filesystem::path("/home/u")), "/home/u/.agents/skills");
  EXPECT_EQ(home_skill_root(std::filesystem::path()), std::nullopt);
  EXPECT_EQ(home_skill_root(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace agent::app::store_test
