// A friend's texts reach an application whose data directory is full: through the real command
// handler, the fake home node and the inbox pump, with a second application sending. Nothing is
// receipted to the friend that the receiving side has not kept; the page's store answers the
// Chinese cause; once there is space again every text is stored once and receipted, and nothing is
// left held for a later start. Once on a disk full by injection at SQLite's file layer, once on a
// small real file system filled up (root only).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "app/connection/held_messages.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"

namespace {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

enum class Disk { Injected, SmallFileSystem };

constexpr int kTexts = 10;

class DiskFullTest : public ::testing::TestWithParam<Disk> {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
    a = std::make_unique<ipc_test::AppCore>(runtime);
    b = std::make_unique<ipc_test::AppCore>(runtime);
    ASSERT_TRUE(app::ipc::register_store_commands(a->dispatcher(), a->services()));
    if (GetParam() == Disk::Injected) {
      injected = std::make_unique<test_support::InjectedFullDisk>(a->dir.path());
      return;
    }
    // The stores' folders on a small file system of their own.
    small = std::make_unique<test_support::SmallFileSystem>(a->dir / ".small", 512 * 1024);
    if (!small->mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    for (const char* folder : {"chats", "inbox"}) {
      std::filesystem::create_directory(small->path() / folder);
      std::filesystem::create_directory_symlink(small->path() / folder, a->dir / folder);
    }
  }

  void TearDown() override {
    if (a) (void)a->call("disconnect");
    if (b) (void)b->call("disconnect");
    if (node) asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  void fill() { injected ? injected->fill() : small->fill(); }
  void free_space() { injected ? injected->free_space() : small->free_space(); }

  // a's page: every message event from b that came since the last look is stored, as the page
  // stores each event it is handed; answers the failures' texts.
  std::vector<std::string> page_stores() {
    std::vector<std::string> failures;
    const auto events = a->events();
    for (; seen < events.size(); ++seen) {
      const auto& [channel, payload] = events[seen];
      if (channel != "core://event" || payload.value("type", "") != "message") continue;
      const Json msg = Json::parse(payload["msg"].dump());
      if (msg.value("from", "") != b->user) continue;
      const Answer stored =
          a->call("chat_append", {{"user", a->user}, {"conv", b->user}, {"msg", msg.dump()}});
      if (!stored.ok) failures.push_back(stored.error);
    }
    return failures;
  }

  // The texts a's chat store holds from b, each as often as it is there.
  std::multiset<std::string> stored_texts() {
    std::multiset<std::string> out;
    auto tail = app::local_store::chat_tail(a->dir.path(), a->user, b->user, 200);
    if (!tail) return out;
    for (const auto& m : Json::parse(*tail)) out.insert(m.value("body", ""));
    return out;
  }

  // The gram ids b has receipts for from a.
  std::set<std::string> receipted() { return receipted(b->events()); }
  std::set<std::string> receipted(const std::vector<ipc_test::AppCore::Event>& events) {
    std::set<std::string> out;
    for (const auto& [channel, payload] : events)
      if (channel == "core://event" && payload.value("type", "") == "receipt" &&
          payload.value("from", "") == a->user)
        out.insert(payload.value("ref", ""));
    return out;
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<ipc_test::AppCore> a, b;
  // After the cores: the small file system goes before a's folder does.
  std::unique_ptr<test_support::InjectedFullDisk> injected;
  std::unique_ptr<test_support::SmallFileSystem> small;
  std::size_t seen = 0;
};

TEST_P(DiskFullTest, NothingIsReceiptedThatIsNotKeptAndAllIsStoredOnceWhenSpaceIsBack) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  EXPECT_TRUE(b->call("im_ready").value.is_null());
  const auto& held = a->state.connection->held_messages;

  fill();
  std::vector<std::string> grams;
  for (int i = 0; i < kTexts; ++i) {
    const Answer sent = b->call("send_to", {{"target", a->user}, {"text", "t" + std::to_string(i)}});
    ASSERT_TRUE(sent.ok) << sent.error;
    grams.push_back(sent.value.get<std::string>());
  }
  ASSERT_TRUE(a->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    int n = 0;
    for (const auto& [channel, payload] : events)
      n += channel == "core://event" && payload.value("type", "") == "message";
    return n >= kTexts;
  }));
  const auto failures = page_stores();
  // The page's store and the user's own copy meet the full disk with the Chinese cause.
  const Answer own =
      a->call("chat_append", {{"user", a->user},
                              {"conv", b->user},
                              {"msg", Json{{"id", "l1"}, {"from", a->user}, {"body", "mine"}}.dump()}});
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.error, base::kDiskFullText);
  if (GetParam() == Disk::Injected) {
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(kTexts));
    for (const auto& text : failures) EXPECT_EQ(text, base::kDiskFullText);
    // Held before each was handed on: every one waits, so none was receipted.
    EXPECT_EQ(held->waiting(), static_cast<std::size_t>(kTexts));
  }
  // Whatever the friend has a receipt for is kept on this side (a real full file system may still
  // take a write into space a file had already).
  EXPECT_LE(receipted().size(), static_cast<std::size_t>(kTexts) - held->waiting());

  free_space();
  // The retry keeps what waited and hands it to the page again, which stores it now.
  while (stored_texts().size() < static_cast<std::size_t>(kTexts)) {
    const std::size_t before = seen;
    ASSERT_TRUE(a->wait_events([&](const std::vector<ipc_test::AppCore::Event>& e) {
      return e.size() > before;
    })) << "handed again once there is space";
    page_stores();
  }
  ASSERT_TRUE(b->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    return receipted(events) == std::set<std::string>(grams.begin(), grams.end());
  })) << "every text receipted once kept";
  const auto texts = stored_texts();
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(texts.count("t" + std::to_string(i)), 1u);
  EXPECT_EQ(held->waiting(), 0u);
  EXPECT_EQ(held->size(), 0u) << "nothing left held: a later start hands nothing twice";

  // A later start of this identity finds nothing held in the journal.
  ASSERT_TRUE(a->call("disconnect").ok);
  app::connection::HeldMessages next;
  next.keep_on_disk([this]() -> base::Result<std::filesystem::path> { return a->dir.path(); },
                    runtime.blocking_executor());
  next.begin(a->user);
  EXPECT_EQ(next.size(), 0u);
  EXPECT_EQ(stored_texts().size(), static_cast<std::size_t>(kTexts));
}

// The application ended (a crash) after it kept a friend's text and before the friend's receipt
// went out: the journal has the message and the receipt owed. The next start stores the text
// again, and its connection sends the receipt; once it went out the journal owes nothing.
TEST_P(DiskFullTest, AReceiptOwedWhenTheApplicationEndedIsSentAtTheNextStart) {
  constexpr std::uint64_t kGram = 4242;
  {
    auto journal = app::local_store::InboxJournal::open(a->dir.path(), a->user);
    ASSERT_TRUE(journal) << journal.error().text();
    const auto sender = base::hex_decode(b->user);
    ASSERT_TRUE(sender);
    const Json event = {
        {"type", "message"},
        {"msg", {{"id", "kept-1"}, {"from", b->user}, {"to", a->user}, {"body", "t0"}, {"ts", 1}}}};
    ASSERT_TRUE(journal->hold(
        "kept-1", event.dump(),
        app::local_store::InboxJournal::Owed{std::string(sender->begin(), sender->end()), kGram}));
  }
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(b->call("im_ready").value.is_null());
  ASSERT_TRUE(a->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  ASSERT_TRUE(b->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    return receipted(events).contains(std::to_string(kGram));
  })) << "the receipt owed before the end goes out";
  ASSERT_FALSE(a->wait_core([](const Json& e) {
                  return e.value("type", "") == "message" && e["msg"].value("id", "") == "kept-1";
                }).is_null());
  EXPECT_TRUE(page_stores().empty());
  EXPECT_EQ(stored_texts().count("t0"), 1u) << "the text is handed to the page again";
  // Paid on the disk just after it went out.
  bool owes = true;
  for (int i = 0; i < 2000 && owes; ++i) {
    auto journal = app::local_store::InboxJournal::open(a->dir.path(), a->user);
    ASSERT_TRUE(journal);
    auto owed = journal->owed();
    owes = !owed || !owed->empty();
    if (owes) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(owes) << "the journal still owes the receipt that went out";
}

// While the disk stays full the hold keeps at most its bound (here 4 messages) in memory: each text
// let go past it is told to the page at once, as never kept, and its sender gets no receipt for it.
// With TV_HELD_LET_GO_EVENTS set, the events are recorded there for the page's test of what it says.
TEST_P(DiskFullTest, TextsLetGoPastTheHoldsBoundAreToldAtOnceAndNeverReceipted) {
  if (GetParam() != Disk::Injected) GTEST_SKIP() << "the bound is met the same way on either disk";
  const auto& held = a->state.connection->held_messages;
  held->testing_bound(4);
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  fill();
  for (int i = 0; i < kTexts; ++i)
    ASSERT_TRUE(b->call("send_to", {{"target", a->user}, {"text", "t" + std::to_string(i)}}).ok);
  std::vector<Json> told;
  ASSERT_TRUE(a->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    told.clear();
    std::size_t count = 0;
    for (const auto& [channel, payload] : events)
      if (channel == "core://event" && payload.value("type", "") == "held_let_go") {
        told.push_back(Json::parse(payload.dump()));
        count += payload.value("count", std::size_t{0});
      }
    return count >= static_cast<std::size_t>(kTexts) - 4;
  })) << "every text let go is told";
  for (const auto& event : told) EXPECT_EQ(event["disk_full"], true) << event.dump();
  EXPECT_EQ(held->size(), 4u);
  EXPECT_EQ(held->waiting(), 4u);
  EXPECT_TRUE(receipted().empty()) << "nothing let go, nor waiting, was receipted";

  if (const char* file = std::getenv("TV_HELD_LET_GO_EVENTS")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json(told).dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  free_space();
}

// Texts let go while the page was away (its web process died, or it was loading) are told to the
// page that starts next: its im_ready is answered, after what is held, with the run's total let go.
// With TV_HELD_LET_GO_AGAIN set, what that page is told is recorded there for the page's test.
TEST_P(DiskFullTest, APageThatStartsAgainIsToldTheTextsLetGoBeforeIt) {
  if (GetParam() != Disk::Injected) GTEST_SKIP() << "the bound is met the same way on either disk";
  const auto& held = a->state.connection->held_messages;
  held->testing_bound(4);
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  fill();
  for (int i = 0; i < kTexts; ++i)
    ASSERT_TRUE(b->call("send_to", {{"target", a->user}, {"text", "t" + std::to_string(i)}}).ok);
  const auto totals = [](const std::vector<ipc_test::AppCore::Event>& events) {
    std::vector<std::size_t> out;
    for (const auto& [channel, payload] : events)
      if (channel == "core://event" && payload.value("type", "") == "held_let_go")
        out.push_back(payload.value("total", std::size_t{0}));
    return out;
  };
  const std::size_t let_go = static_cast<std::size_t>(kTexts) - 4;
  ASSERT_TRUE(a->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    const auto seen = totals(events);
    return !seen.empty() && seen.back() == let_go;
  })) << "each notice carries the run's total so far";

  const std::size_t before = totals(a->events()).size();
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  ASSERT_TRUE(a->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
    const auto seen = totals(events);
    return seen.size() > before && seen.back() == let_go;
  })) << "the page that starts again is told";

  if (const char* file = std::getenv("TV_HELD_LET_GO_AGAIN")) {
    std::vector<Json> again;
    std::size_t seen = 0;
    for (const auto& [channel, payload] : a->events())
      if (channel == "core://event" && payload.value("type", "") == "held_let_go" && ++seen > before)
        again.push_back(Json::parse(payload.dump()));
    std::ofstream out(file, std::ios::trunc);
    out << Json(again).dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  free_space();
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFullTest, ::testing::Values(Disk::Injected, Disk::SmallFileSystem),
                         [](const auto& info) {
                           return info.param == Disk::Injected ? std::string("Injected")
                                                               : std::string("SmallFileSystem");
                         });

}  // namespace
