/*
 * Exercises the vault's audit log through its append and read functions, each test on a log file
 * in a temporary directory of its own. An append writes a line made of the time in seconds, a
 * space and the event, and a read returns at most the requested number of lines, newest first.
 * Some tests write the file directly to set up damaged content that appending would not produce.
 */
#include "app/vault/audit_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_data_dir.hpp"

namespace audit_log_test {

namespace v = app::vault;
using vault_testing::TempDataDir;

TEST(AuditLog, AppendsTimedLinesAndReadsNewestFirst) {
  TempDataDir dir;
  // A log that does not exist yet reads as empty.
  EXPECT_TRUE(v::read_audit_log(dir.path(), 60).empty());
  for (int i = 0; i < 100; ++i) v::audit_log_append(dir.path(), "event" + std::to_string(i));
  const auto lines = v::read_audit_log(dir.path(), 60);
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_TRUE(lines.front().ends_with(" event99"));
  // Of events 0 to 99 the newest 60 are kept, so the last line returned is 99 - 59 = 40.
  EXPECT_TRUE(lines.back().ends_with(" event40"));
  const auto space = lines.front().find(' ');
  const long long secs = std::stoll(lines.front().substr(0, space));
  EXPECT_GT(secs, 1'600'000'000);
}

TEST(AuditLog, ReadingSkipsBlankLinesAndCarriageReturns) {
  TempDataDir dir;
  vault_testing::write_file(dir / "audit.log", std::string("1 a\r\n\n\r\n2 b\n3 c"));
  EXPECT_EQ(v::read_audit_log(dir.path(), 60), (std::vector<std::string>{"3 c", "2 b", "1 a"}));
  // The byte 0xff can't occur in UTF-8, and here it empties the whole result, the good first line
  // included.
  vault_testing::write_file(dir / "audit.log", std::string("1 a\n2 \xff\n"));
  EXPECT_TRUE(v::read_audit_log(dir.path(), 60).empty());
}

TEST(AuditLog, AnUnwritableLogIsIgnored) {
  TempDataDir dir;
  // A directory in the log's place makes opening it for writing fail.
  std::filesystem::create_directories(dir / "audit.log");
  v::audit_log_append(dir.path(), "lost");  // must not throw or fail the caller
  EXPECT_TRUE(v::read_audit_log(dir.path(), 60).empty());
}

// Appenders in several threads at once: every line arrives whole, none is lost.
TEST(AuditLog, ConcurrentAppendsKeepLinesWhole) {
  TempDataDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the directory
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        v::audit_log_append(dir.path(), "backup:import:" + std::to_string(t * 1000000 + i));
    });
  }
  for (auto& thread : threads) thread.join();
  // The limit is ten above the 1600 lines expected, so surplus lines would show up in the count.
  const auto lines = v::read_audit_log(dir.path(), kThreads * kEach + 10);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex whole(R"(\d+ backup:import:\d+)");
  std::set<std::string> events;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // The time is cut off because many lines share a second. Events are unique, thread 3's sixth
    // being 3000005, so a duplicate would shrink the set.
    events.insert(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A line a killed process or a power cut left without its line feed: the next event gets a line of
// its own, and a cut line whose bytes are no text is skipped instead of taking the whole log away.
TEST(AuditLog, ALineCutShortKeepsTheNextEventWholeAndTheRestReadable) {
  TempDataDir dir;
  const auto path = dir / "audit.log";
  vault_testing::write_file(path, std::string("1 setup\n2 unlock:o"));
  // Without a line feed put in first, this event would run on from "2 unlock:o" and the read would
  // give two lines.
  v::audit_log_append(dir.path(), "lock");
  auto lines = v::read_audit_log(dir.path(), 60);
  ASSERT_EQ(lines.size(), 3u) << vault_testing::read_file(path);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+ lock)"))) << lines[0];
  EXPECT_EQ(lines[1], "2 unlock:o");
  EXPECT_EQ(lines[2], "1 setup");

  // These are the first two bytes of a three-byte UTF-8 character; such a cut costs only its own
  // line.
  vault_testing::write_file(path, std::string("1 setup\n2 \xe9\x95"));
  EXPECT_EQ(v::read_audit_log(dir.path(), 60), std::vector<std::string>{"1 setup"});
  v::audit_log_append(dir.path(), "lock");
  lines = v::read_audit_log(dir.path(), 60);
  ASSERT_EQ(lines.size(), 2u) << vault_testing::read_file(path);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+ lock)"))) << lines[0];
  EXPECT_EQ(lines[1], "1 setup");
  // The append leaves the cut bytes in the file; it is the reader that passes over them.
  EXPECT_TRUE(vault_testing::read_file(path).starts_with("1 setup\n2 \xe9\x95"));
}

}  // namespace audit_log_test
