// The inbox journal's edges: a damaged file, gram ids beyond what the page holds, the size of its
// files at rest, and the chat store on a disk that refuses its writes.
#include "app/local_store/inbox_journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/connection_cache.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"
#include "temp_dir.hpp"

namespace local_store_test {
namespace {

using app::local_store::InboxJournal;
using app::local_store::kMaxKeptGramId;

const std::string kOwner(64, 'a');

std::filesystem::path journal_file(const TempDir& dir) { return dir / "inbox" / (kOwner + ".db"); }

std::vector<std::filesystem::path> set_aside(const TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir / "inbox"))
    if (e.path().filename().string().find(".db.damaged-") != std::string::npos) out.push_back(e.path());
  return out;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A journal that is not a database, or whose pages are damaged, is set aside as it was and a fresh
// one is started; the identity keeps its crash safety.
TEST(InboxJournal, ADamagedJournalIsSetAsideAndAFreshOneStarts) {
  struct Case {
    const char* what;
    void (*damage)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"not a database",
       [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
       }},
      {"pages overwritten",
       [](const std::filesystem::path& file) {
         std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(1024 + 8);  // inside the second page, past its header
         f << std::string(2048, '\xff');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      auto journal = InboxJournal::open(dir.path(), kOwner);
      ASSERT_TRUE(journal) << journal.error().text();
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(journal->hold("m" + std::to_string(i), std::string(200, 'e')));
    }
    c.damage(journal_file(dir));
    const std::string damaged = file_text(journal_file(dir));
    auto journal = InboxJournal::open(dir.path(), kOwner);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_TRUE(journal->hold("fresh", "{}"));
    auto held = journal->held();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].id, "fresh");
    const auto aside = set_aside(dir);
    ASSERT_GE(aside.size(), 1u);
    bool kept_as_it_was = false;
    for (const auto& p : aside) kept_as_it_was = kept_as_it_was || file_text(p) == damaged;
    EXPECT_TRUE(kept_as_it_was) << "kept for inspection";
  }
}

// Gram ids travel to the page as its numbers: an id above 2^53 - 1 is never kept, and one found
// stored (2^64 - 1 would wrap the next gram id to 0) is passed over.
TEST(InboxJournal, GramIdsBeyondThePagesNumbersAreRefused) {
  TempDir dir;
  auto journal = InboxJournal::open(dir.path(), kOwner);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->keep_sent("l1", kMaxKeptGramId, 10));
  EXPECT_FALSE(journal->keep_sent("l2", kMaxKeptGramId + 1, 10));
  EXPECT_EQ(*journal->sent("l2"), std::nullopt);
  EXPECT_EQ(*journal->highest_sent(), kMaxKeptGramId);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(journal_file(dir).c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw, "DELETE FROM sent; INSERT INTO sent(local_id, gram_id) VALUES ('l9', -1), ('l8', 12)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(*journal->highest_sent(), 12u) << "2^64 - 1 (stored as -1) is passed over";
  EXPECT_EQ(*journal->sent("l9"), std::nullopt);
  EXPECT_EQ(*journal->sent("l8"), std::optional<std::uint64_t>(12));
}

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Held and let go, message after message, the journal's log stays within its bound, and is given
// back once nothing is held: at rest its files are a few pages, not the megabytes of an unbounded
// log.
TEST(InboxJournal, ItsFilesAreSmallAgainOnceNothingIsHeld) {
  TempDir dir;
  auto journal = InboxJournal::open(dir.path(), kOwner);
  ASSERT_TRUE(journal);
  std::filesystem::path wal = journal_file(dir);
  wal += "-wal";
  for (int i = 0; i < 300; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(journal->hold(id, std::string(300, 'e')));
    ASSERT_TRUE(journal->hold("r" + id, std::string(120, 'r')));
    ASSERT_TRUE(journal->keep_sent("l" + std::to_string(i), 1000 + i, 2000));
    ASSERT_TRUE(journal->forget("r" + id));
    ASSERT_TRUE(journal->forget(id));
  }
  // The bound of the log, and a commit's pages past it.
  EXPECT_LE(size_or_zero(wal), 96u * 1024);
  ASSERT_TRUE(journal->hold("x", "e"));
  ASSERT_TRUE(journal->give_back());
  EXPECT_GT(size_or_zero(wal), 0u) << "not given back while something is held";
  ASSERT_TRUE(journal->forget("x"));
  ASSERT_TRUE(journal->give_back());
  EXPECT_EQ(size_or_zero(wal), 0u);
  // 300 kept sends and the tables' pages.
  EXPECT_LT(size_or_zero(journal_file(dir)), 64u * 1024);
}

// The chat store on a disk that refuses its writes answers one Chinese cause, and stores again once
// there is space.
// A journal made before it kept owed receipts keeps its events and sends, and keeps receipts from
// its next open; a receipt is kept with its event in one commit, the sender's bytes as they were.
TEST(InboxJournal, AFileMadeBeforeOwedReceiptsKeepsWhatItHadAndTakesThem) {
  TempDir dir;
  std::filesystem::create_directories(dir / "inbox");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal_file(dir).string().c_str(), &db), SQLITE_OK);
    const char* old_schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE held (n INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, event TEXT NOT NULL);"
        "CREATE TABLE sent (n INTEGER PRIMARY KEY, local_id TEXT NOT NULL UNIQUE, gram_id INTEGER NOT NULL);"
        "INSERT INTO held(id, event) VALUES ('m0', '{}');"
        "INSERT INTO sent(local_id, gram_id) VALUES ('l0', 41);";
    EXPECT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string sender("\x00\xff\x10z", 4);
  {
    auto journal = InboxJournal::open(dir.path(), kOwner);
    ASSERT_TRUE(journal) << journal.error().text();
    auto held = journal->held();
    ASSERT_TRUE(held && held->size() == 1u);
    EXPECT_EQ((*held)[0].id, "m0");
    EXPECT_EQ(journal->sent("l0").value(), std::optional<std::uint64_t>(41));
    ASSERT_TRUE(journal->hold("m1", "{}", InboxJournal::Owed{sender, 7}));
    ASSERT_TRUE(journal->hold("m1", "{}", InboxJournal::Owed{sender, 7})) << "a repeat changes nothing";
    ASSERT_TRUE(journal->owe({{"s", 8}, {"s", 9}}, 10));
    ASSERT_TRUE(journal->paid({"s", 8}));
  }
  auto journal = InboxJournal::open(dir.path(), kOwner);
  ASSERT_TRUE(journal);
  auto owed = journal->owed();
  ASSERT_TRUE(owed) << owed.error().text();
  ASSERT_EQ(owed->size(), 2u);
  EXPECT_EQ((*owed)[0].sender, sender);
  EXPECT_EQ((*owed)[0].gram_id, 7u);
  EXPECT_EQ((*owed)[1].gram_id, 9u);
  // Only the newest stay beyond the bound.
  ASSERT_TRUE(journal->owe({{"s", 10}, {"s", 11}}, 2));
  owed = journal->owed();
  ASSERT_EQ(owed->size(), 2u);
  EXPECT_EQ((*owed)[0].gram_id, 10u);
}

TEST(ChatStoreOnFullDisk, AnAppendTheDiskRefusesAnswersTheDiskFullCause) {
  TempDir dir;
  test_support::InjectedFullDisk disk(dir.path());
  const std::string conv(64, 'c');
  ASSERT_TRUE(app::local_store::chat_append(dir.path(), kOwner, conv, R"({"id":"a"})"));
  disk.fill();
  auto refused = app::local_store::chat_append(dir.path(), kOwner, conv, R"({"id":"b"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), base::kDiskFullText);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::DiskFull);
  disk.free_space();
  auto stored = app::local_store::chat_append(dir.path(), kOwner, conv, R"({"id":"b"})");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
}

// A store first opened while the disk is full (the application started then, or its connection
// was closed after a refused write) still reads: a conversation opened then shows the rows it has.
// Only a file system that is really full shows it: the store's shared-memory index cannot be made.
TEST(ChatStoreOnFullDisk, AStoreFirstOpenedOnAFullDiskReadsItsRows) {
  namespace ls = app::local_store;
  TempDir dir;
  test_support::SmallFileSystem small(dir.path() / ".small", 512 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  std::filesystem::create_directory(small.path() / "chats");
  std::filesystem::create_directory_symlink(small.path() / "chats", dir.path() / "chats");
  const std::string conv(64, 'c');
  ASSERT_TRUE(ls::chat_append(dir.path(), kOwner, conv, R"({"id":"a","body":"早","ts":1})"));
  ASSERT_TRUE(ls::chat_append(dir.path(), kOwner, conv, R"({"id":"b","body":"好","ts":2})"));
  ls::close_store_connections();
  small.fill();
  auto refused = ls::chat_append(dir.path(), kOwner, conv, R"({"id":"c","body":"晚","ts":3})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), base::kDiskFullText);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::DiskFull);
  const auto ids = [](const std::string& text) {
    std::string out;
    auto value = nlohmann::json::parse(text);
    for (const auto& m : value.is_object() ? value["msgs"] : value) out += m["id"].get<std::string>();
    return out;
  };
  struct Read {
    const char* name;
    std::function<base::Result<std::string>()> read;
  };
  const Read reads[] = {
      {"tail", [&] { return ls::chat_tail(dir.path(), kOwner, conv, 60); }},
      {"before", [&] { return ls::chat_before(dir.path(), kOwner, conv, 1, 40); }},
      {"around", [&] { return ls::chat_around(dir.path(), kOwner, conv, "b", 80); }},
      {"search", [&] { return ls::chat_search(dir.path(), kOwner, conv, "好", 80); }},
  };
  const char* const want[] = {"ab", "a", "ab", "b"};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(reads[i].name);
    auto answer = reads[i].read();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(ids(*answer), want[i]);
  }
  auto index = ls::chat_open(dir.path(), kOwner);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_NE(index->find(conv), std::string::npos) << *index;
  small.free_space();
  auto stored = ls::chat_append(dir.path(), kOwner, conv, R"({"id":"c","body":"晚","ts":3})");
  ASSERT_TRUE(stored) << stored.error().text();
  auto tail = ls::chat_tail(dir.path(), kOwner, conv, 60);
  ASSERT_TRUE(tail);
  EXPECT_EQ(ids(*tail), "abc");
}

}  // namespace
}  // namespace local_store_test
