// Through the application as the host builds it, on a small file system under the sessions folder
// whose files run out (its inodes): a turn whose events went into the log while the session's
// metadata could not be saved is stored, and its send says so; the metadata waits in memory, is
// read from there meanwhile, and is written by the store's retries once the disk takes it, with no
// later event of the session. Nothing asks for the turn to be sent again, and it is stored once.
// Beside it, on a small disk: an event larger than the whole disk is given up with a note in its
// place, so that the events after it are written; the page hears of it once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/sessions/session_meta.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_meta_test {
namespace {

using base::Json;
using dispatch_held_rig::retry_quickly;
using dispatch_held_rig::send;
using dispatch_held_rig::times_stored;
using dispatch_held_rig::wait_until;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// A tmpfs with room for bytes but few files: once its files are used up, creating one fails with
// ENOSPC while an existing file still grows.
class FewFiles {
 public:
  explicit FewFiles(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,nr_inodes=64") == 0;
  }
  ~FewFiles() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FewFiles(const FewFiles&) = delete;
  FewFiles& operator=(const FewFiles&) = delete;
  bool mounted() const { return mounted_; }
  // Makes empty files until the file system refuses another.
  void use_up() {
    for (int i = 0;; ++i) {
      const int fd = ::open((dir_ / (".slot-" + std::to_string(i))).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
      made_.push_back(i);
    }
  }
  void give_back() {
    for (int i : made_) fs::remove(dir_ / (".slot-" + std::to_string(i)));
    made_.clear();
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::vector<int> made_;
};

fs::path session_dir(DispatchRig& rig, const std::string& id) {
  return rig.root() / "data" / "sessions" / id;
}

std::size_t lines_of(const fs::path& log) {
  std::size_t n = 0;
  std::istringstream lines(test_support::read_file(log));
  for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
  return n;
}

// The event count the metadata on disk holds; 0 when it does not read.
std::uint64_t stored_event_count(const fs::path& dir) {
  const Json meta = DispatchRig::parse(test_support::read_file(dir / "meta.json"));
  return meta.is_object() && meta.contains("event_count") ? meta["event_count"].get<std::uint64_t>() : 0;
}

std::vector<std::string> store_notices(BusReceiver& receiver, const std::string& id) {
  std::vector<std::string> texts;
  while (auto item = receiver.try_receive()) {
    const BusEvent* message = std::get_if<BusEvent>(&*item);
    if (!message || message->topic != kStoreNoticeTopic || message->session_id != id) continue;
    const auto* note = std::get_if<EventKind::Note>(&message->event.kind);
    texts.push_back(note ? note->text : std::string());
  }
  return texts;
}

TEST(DispatchHeldMeta, ATurnStoredWhoseMetadataWaitsSaysItIsStoredAndTheMetadataIsWrittenOnItsOwn) {
  DispatchRig rig;
  retry_quickly(rig);
  BusReceiver receiver = rig.app->bus.subscribe();
  FewFiles disk(rig.root() / "data" / "sessions");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  (void)rig.request(R"({"cmd":"create_session","id":"s1"})");
  (void)rig.request(R"({"cmd":"set_session_title","session_id":"s1","title":"文件用尽"})");
  rig.chat->script({"已记下"});
  ASSERT_EQ(send(rig, "s1", "第一轮")["ok"], true);
  const fs::path dir = session_dir(rig, "s1");
  const std::uint64_t first_count = stored_event_count(dir);
  ASSERT_GT(first_count, 0u);
  (void)store_notices(receiver, "s1");

  disk.use_up();
  rig.chat->script({"已记下第二轮"});
  const Json sent = send(rig, "s1", "第二轮的问题");
  // The turn's events are in the log: the send answers the turn, and never asks for it again.
  ASSERT_EQ(sent["ok"], true) << sent.dump().substr(0, 1000);
  EXPECT_EQ(sent.dump().find("重试"), std::string::npos) << sent.dump().substr(0, 1000);
  EXPECT_EQ(times_stored(dir / "log.jsonl", "第二轮的问题"), 1u);
  const std::size_t all = lines_of(dir / "log.jsonl");
  EXPECT_EQ(rig.app->file_store->held_bytes() > 0, true);
  // The page hears once that the session's details wait, and that the turn itself is stored.
  const std::vector<std::string> notices = store_notices(receiver, "s1");
  ASSERT_EQ(notices.size(), 1u);
  for (const char* says :
       {"会话信息暂未写入磁盘（磁盘空间已满）", "本轮对话已保存", "无需重新发送", "腾出空间后会自动补写"})
    EXPECT_NE(notices[0].find(says), std::string::npos) << says << " in " << notices[0];
  EXPECT_EQ(notices[0].find("重试"), std::string::npos) << notices[0];
  // Meanwhile the session's metadata reads as the turn left it.
  const AppResult<std::optional<SessionMeta>> waiting = rig.app->store->load_meta("s1");
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->event_count, all);
  EXPECT_EQ(stored_event_count(dir), first_count);

  // Files become free again: the retries write the metadata, with nothing else done.
  disk.give_back();
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));
  EXPECT_EQ(stored_event_count(dir), all);
  EXPECT_EQ(lines_of(dir / "log.jsonl"), all);
  EXPECT_EQ(times_stored(dir / "log.jsonl", "第二轮的问题"), 1u);
  EXPECT_TRUE(store_notices(receiver, "s1").empty());
  rig.rebuild();
  const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
  ASSERT_EQ(listed["ok"], true);
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["sessions"][0]["title"], "文件用尽");
}

// The seq of every line of the log on disk, in file order, and its kind.
std::vector<std::pair<std::uint64_t, std::string>> file_events(const fs::path& log) {
  std::vector<std::pair<std::uint64_t, std::string>> events;
  std::istringstream lines(test_support::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json event = DispatchRig::parse(line);
    if (!event.is_object()) {
      events.emplace_back(0, "");
      continue;
    }
    const std::string kind = event["kind"].get<std::string>();
    events.emplace_back(event["seq"].get<std::uint64_t>(),
                        kind == "note" ? event["text"].get<std::string>() : kind);
  }
  return events;
}

TEST(DispatchHeldMeta, AnEventLargerThanTheWholeDiskIsGivenUpWithANoteAndTheLaterOnesAreWritten) {
  DispatchRig rig;
  retry_quickly(rig);
  BusReceiver receiver = rig.app->bus.subscribe();
  test_support::SmallFileSystem disk(rig.root() / "data" / "sessions", std::size_t{1} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  (void)rig.request(R"({"cmd":"create_session","id":"s1"})");
  (void)rig.request(R"({"cmd":"set_session_title","session_id":"s1","title":"大消息"})");
  rig.chat->script({"已记下"});
  ASSERT_EQ(send(rig, "s1", "第一轮")["ok"], true);
  const fs::path log = session_dir(rig, "s1") / "log.jsonl";
  const std::size_t first_turn = lines_of(log);
  disk.fill();
  (void)store_notices(receiver, "s1");

  // A 3 MB question on a 1 MiB disk: it (and the turn's start that repeats it) can never be
  // written; the answer after it can.
  std::string huge;
  for (int i = 0; i < 80000; ++i) huge += "磁盘装不下的一段很长的问题";
  rig.chat->script({"收到大问题"});
  (void)send(rig, "s1", huge);
  const std::size_t all =
      DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})"))["data"]["events"].size();
  disk.free_space();
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));

  // Every seq once, in order; notes stand where the large events were; the turn's end is written.
  const auto events = file_events(log);
  ASSERT_EQ(events.size(), all);
  std::size_t notes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, i + 1);
    if (events[i].second.find("比存放会话记录的磁盘的全部容量") != std::string::npos) {
      ++notes;
      EXPECT_NE(events[i].second.find("已放弃保存"), std::string::npos) << events[i].second;
    }
  }
  EXPECT_GE(notes, 1u);
  EXPECT_GT(events.size(), first_turn + notes);
  EXPECT_EQ(events.back().second, "turn_ended");
  EXPECT_EQ(test_support::read_file(log).find("磁盘装不下的一段很长的问题"), std::string::npos);
  // The page heard of it once, in Chinese.
  std::size_t told = 0;
  for (const std::string& text : store_notices(receiver, "s1"))
    told += text.find("已放弃保存") != std::string::npos ? 1 : 0;
  EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace agent::app::dispatch_held_meta_test
