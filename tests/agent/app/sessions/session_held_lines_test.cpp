// A batch of several events held by the store while its log could not take it is written a line at
// a time once it can be: as far as the room goes, in order, each event whole, and the rest later.
// On a small tmpfs (root only; the test skips without it).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/app/sessions/session_store.hpp"
#include "base/json_reader.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::session_held_lines_test {
namespace {

constexpr std::size_t kDisk = std::size_t{1} << 20;

SessionEvent note(std::uint64_t seq, std::string text) {
  return SessionEvent{seq, base::SystemTime{}, EventKind::Note{std::move(text)}};
}

// The seq of each line of the log, in file order; 0 for a line that does not read.
std::vector<std::uint64_t> file_seqs(const std::filesystem::path& log) {
  std::vector<std::uint64_t> seqs;
  std::istringstream lines(test_support::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    auto event = read_session_event(line);
    seqs.push_back(event ? event->seq : 0);
  }
  return seqs;
}

TEST(SessionHeldLines, AHeldBatchLongerThanTheRoomIsWrittenALineAtATimeInOrder) {
  test_support::TempDir dir;
  test_support::SmallFileSystem disk(dir.path() / "data" / "sessions", 2 * kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  auto opened = store_open(dir.path() / "data");
  ASSERT_TRUE(opened);
  FileSessionStore& store = **opened;
  ASSERT_TRUE(store.append_events("s1", {note(1, "第一条")}));
  const auto log = dir.path() / "data" / "sessions" / "s1" / "log.jsonl";

  // Five events of 300 KB in one batch, held whole on the full disk.
  disk.fill();
  std::vector<SessionEvent> batch;
  for (std::uint64_t seq = 2; seq <= 6; ++seq) batch.push_back(note(seq, std::string(300 * 1024, 'a')));
  auto held = store.append_or_hold("s1", batch);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(held->held);

  // Room for two of them: those two are written, the rest stays held and reads after them.
  disk.give_back(700 * 1024);
  const auto left = store.flush_held();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(file_seqs(log), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(left[0].events, 3u);
  EXPECT_EQ(left[0].first_seq, 4u);
  EXPECT_EQ(left[0].last_seq, 6u);
  auto window = store.read_event_window("s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->total, 6u);

  disk.free_space();
  EXPECT_TRUE(store.flush_held().empty());
  EXPECT_EQ(file_seqs(log), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(store.held_bytes(), 0u);
}

}  // namespace
}  // namespace agent::app::session_held_lines_test
