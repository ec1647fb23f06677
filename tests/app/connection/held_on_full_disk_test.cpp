// What the hold does when the disk refuses its journal's writes: the message waits in memory and
// its sender's receipt with it, until the journal takes it on a retry or the page's store keeps it;
// only then is the receipt due. The disk is full by injection at SQLite's file layer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/connection/held_messages.hpp"
#include "app/connection/held_retry.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "connection_rig.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

Json text_message(const std::string& id) {
  return Json{{"type", "message"}, {"msg", {{"id", id}, {"typeUrl", "quorvel.v1/text"}, {"body", id}}}};
}

// A hold kept in `dir`, with what it sends and starts recorded.
struct FullDiskRig {
  test_support::TempDir dir;
  test_support::InjectedFullDisk disk{dir.path()};
  boost::asio::io_context io;
  std::vector<std::uint64_t> receipts;  // gram ids of the receipts sent
  int retries_started = 0;
  int rests_started = 0;
  int opens = 0;  // asks for the data directory: one for each open of the journal

  std::unique_ptr<HeldMessages> make_held() {
    auto held = std::make_unique<HeldMessages>();
    held->keep_on_disk(
        [this]() -> base::Result<std::filesystem::path> {
          ++opens;
          return dir.path();
        },
        io.get_executor());
    serve(*held);
    return held;
  }
  void serve(HeldMessages& held) {
    held.serve(
        [this](std::vector<OwedReceipt> owed) {
          for (const auto& r : owed) receipts.push_back(r.gram_id);
        },
        [this] { ++retries_started; }, [this] { ++rests_started; });
  }
  static std::vector<std::string> ids(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(held_message_id(e));
    return out;
  }
};

TEST(HeldOnFullDisk, AMessageTheDiskRefusesWaitsWithItsReceiptUntilTheJournalTakesIt) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  rig.disk.fill();
  EXPECT_EQ(held->hold(text_message("m1"), OwedReceipt{"s", 1}), Keeping::Waiting);
  EXPECT_EQ(held->hold(text_message("m2"), OwedReceipt{"s", 2}), Keeping::Waiting);
  EXPECT_EQ(held->hold(text_message("m2"), OwedReceipt{"s", 2}), Keeping::Waiting) << "a repeat waits too";
  EXPECT_EQ(held->waiting(), 2u);
  EXPECT_EQ(rig.retries_started, 1) << "one retry for all that waits";
  EXPECT_TRUE(rig.receipts.empty()) << "nothing is receipted that is not kept";

  // Still full: nothing is taken, nothing sent, and the retry goes on.
  const KeptAgain refused = held->retry_waiting();
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(refused.waiting, 2u);
  EXPECT_FALSE(held->retry_ends());
  EXPECT_TRUE(rig.receipts.empty());

  rig.disk.free_space();
  const KeptAgain kept = held->retry_waiting();
  EXPECT_EQ(FullDiskRig::ids(kept.events), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(kept.waiting, 0u);
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(held->retry_ends());
  // Kept now: a message held once the disk takes writes is kept at once, its receipt the caller's.
  EXPECT_EQ(held->hold(text_message("m3"), OwedReceipt{"s", 3}), Keeping::Kept);
  EXPECT_EQ(rig.receipts.size(), 2u);

  // On the disk: a later run holds them again.
  held.reset();
  auto next = rig.make_held();
  next->begin(std::string(64, 'a'));
  EXPECT_EQ(FullDiskRig::ids(next->events()), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// Past its bound the hold lets the oldest go and says so at once, counting messages only (a held
// receipt is no message of the user's): on a full disk they were never kept (their senders' receipts
// never went out); on a disk that takes them, the page had not stored them.
TEST(HeldOnFullDisk, MessagesLetGoPastTheBoundAreToldAtOnce) {
  struct Case {
    bool full;
    std::vector<LetGo> told;
  };
  for (const Case& c : {Case{true, {{1, true}, {1, true}}}, Case{false, {{1, false}, {1, false}}}}) {
    SCOPED_TRACE(c.full ? "full disk" : "page not storing");
    FullDiskRig rig;
    auto held = std::make_unique<HeldMessages>(3);
    held->keep_on_disk([&rig]() -> base::Result<std::filesystem::path> { return rig.dir.path(); },
                       rig.io.get_executor());
    rig.serve(*held);
    std::vector<LetGo> told;
    held->tell_let_go([&told](LetGo gone) { told.push_back(gone); });
    held->begin(std::string(64, 'a'));
    if (c.full) rig.disk.fill();
    for (int i = 1; i <= 3; ++i)
      held->hold(text_message("m" + std::to_string(i)), OwedReceipt{"s", std::uint64_t(i)});
    EXPECT_TRUE(told.empty()) << "within the bound nothing is let go";
    held->hold(text_message("m4"), OwedReceipt{"s", 4});
    held->hold_receipt(Json{{"type", "receipt"}, {"from", std::string(64, 'b')}, {"ref", "7"}});
    ASSERT_EQ(told.size(), c.told.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].messages, c.told[i].messages);
      EXPECT_EQ(told[i].disk_full, c.told[i].disk_full);
    }
    EXPECT_EQ(held->size(), 3u);
    // m3 and m4 go next, each told; then the receipt goes, untold.
    held->hold(text_message("m5"), OwedReceipt{"s", 5});
    held->hold(text_message("m6"), OwedReceipt{"s", 6});
    EXPECT_EQ(told.size(), 4u);
    held->hold(text_message("m7"), OwedReceipt{"s", 7});
    EXPECT_EQ(told.size(), 4u) << "a receipt let go is not told as a message";
    const Json event = held_let_go_event(told.back());
    EXPECT_EQ(event, (Json{{"type", "held_let_go"}, {"count", 1}, {"disk_full", c.full}, {"total", 4}}));
  }
}

// The page's store may keep a waiting message before the journal does: its receipt is due then,
// once, and the journal never writes it.
TEST(HeldOnFullDisk, AWaitingMessageThePageStoresIsReceiptedThen) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  rig.disk.fill();
  ASSERT_EQ(held->hold(text_message("m1"), OwedReceipt{"s", 7}), Keeping::Waiting);
  ASSERT_EQ(held->hold(text_message("m2"), OwedReceipt{"s", 8}), Keeping::Waiting);
  EXPECT_TRUE(held->release("m1"));
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(held->waiting(), 1u);
  rig.disk.free_space();
  EXPECT_EQ(FullDiskRig::ids(held->retry_waiting().events), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_FALSE(held->release("m1")) << "released once";
  EXPECT_EQ(rig.receipts.size(), 2u);
}

// A journal the full disk kept from opening at the connect is opened by the retry (not at each
// message meanwhile), and what it kept from an earlier run is held beside what waited and handed
// to the page with it.
TEST(HeldOnFullDisk, AJournalTheFullDiskKeptFromOpeningOpensOnTheRetry) {
  FullDiskRig rig;
  const std::string owner(64, 'b');
  {
    auto journal = app::local_store::InboxJournal::open(rig.dir.path(), owner);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_TRUE(journal->hold("m0", text_message("m0").dump()));
  }
  // The journal's file is gone too; only a fresh one could be made, and the disk refuses.
  std::filesystem::rename(rig.dir / "inbox", rig.dir / "inbox.kept");
  rig.disk.fill();
  auto held = rig.make_held();
  held->begin(owner);
  EXPECT_EQ(held->hold(text_message("m1"), OwedReceipt{"s", 1}), Keeping::Waiting);
  std::filesystem::remove_all(rig.dir / "inbox");
  std::filesystem::rename(rig.dir / "inbox.kept", rig.dir / "inbox");
  rig.disk.free_space();
  // Messages that come while it cannot open wait without opening it again each time.
  const auto opens_before = rig.opens;
  for (int i = 2; i < 6; ++i) EXPECT_EQ(held->hold(text_message("m" + std::to_string(i))), Keeping::Waiting);
  EXPECT_EQ(rig.opens, opens_before);
  EXPECT_EQ(rig.retries_started, 1);
  EXPECT_FALSE(held->retry_ends()) << "the journal is still to open";
  const KeptAgain kept = held->retry_waiting();
  EXPECT_EQ(FullDiskRig::ids(kept.events), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(FullDiskRig::ids(held->events()), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(held->retry_ends());
}

// A page whose store refused a write has the held events handed again by the retry; with nothing
// held there is nothing to hand, and no retry starts.
TEST(HeldOnFullDisk, APageStoreThatRefusedStartsTheRetry) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  held->page_refused();
  EXPECT_EQ(rig.retries_started, 0);
  ASSERT_EQ(held->hold(text_message("m1")), Keeping::Kept);
  held->page_refused();
  EXPECT_EQ(rig.retries_started, 1);
  EXPECT_FALSE(held->retry_ends()) << "the page is still to be handed its events";
  EXPECT_TRUE(held->take_page_refused());
  EXPECT_TRUE(held->retry_ends());
}

// A connection that serves the hold while its retry runs starts no second one; a retry that went
// without ending lets the next connection start one.
TEST(HeldOnFullDisk, ANewConnectionStartsNoSecondRetry) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  rig.disk.fill();
  ASSERT_EQ(held->hold(text_message("m1"), OwedReceipt{"s", 1}), Keeping::Waiting);
  ASSERT_EQ(rig.retries_started, 1);
  rig.serve(*held);
  EXPECT_EQ(rig.retries_started, 1) << "the running retry goes on with the new connection's hooks";
  held->retry_left();
  rig.serve(*held);
  EXPECT_EQ(rig.retries_started, 2);
}

// A receipt that came due while no connection could send it stays owed, and the next connection
// sends it.
TEST(HeldOnFullDisk, AReceiptNoConnectionSentIsSentByTheNext) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  rig.disk.fill();
  ASSERT_EQ(held->hold(text_message("m1"), OwedReceipt{"s", 4}), Keeping::Waiting);
  // The connection ends: its sender gives back what it was handed.
  held->serve([&](std::vector<OwedReceipt> owed) { held->owe(std::move(owed)); }, [] {});
  held->retry_left();
  rig.disk.free_space();
  EXPECT_EQ(FullDiskRig::ids(held->retry_waiting().events), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(held->owed(), 1u);
  EXPECT_TRUE(rig.receipts.empty());
  rig.serve(*held);
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(held->owed(), 0u);
}

// A receipt owed is on the disk until it went out: after a crash the next start sends what was
// owed, whether its message was kept at once, kept by the retry or stored by the page first, and
// nothing that had gone out.
TEST(HeldOnFullDisk, AReceiptOwedWhenTheApplicationEndsIsSentAfterTheNextStart) {
  FullDiskRig rig;
  const std::string owner(64, 'a');
  const std::string sender("\x01\x00\xfe", 3);
  auto held = rig.make_held();
  held->begin(owner);
  ASSERT_EQ(held->hold(text_message("m1"), OwedReceipt{sender, 5}), Keeping::Kept);
  held->receipts_due({OwedReceipt{sender, 5}});
  ASSERT_EQ(held->hold(text_message("m2"), OwedReceipt{sender, 6}), Keeping::Kept);
  held->receipts_due({OwedReceipt{sender, 6}});
  held->paid(OwedReceipt{sender, 6});
  rig.disk.fill();
  ASSERT_EQ(held->hold(text_message("m3"), OwedReceipt{sender, 7}), Keeping::Waiting);
  ASSERT_EQ(held->hold(text_message("m4"), OwedReceipt{sender, 8}), Keeping::Waiting);
  rig.disk.free_space();
  ASSERT_TRUE(held->release("m4")) << "the page stored it first";
  (void)held->retry_waiting();
  // Handed to the connection, none of them went out but 6: the application ends.
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{5, 6, 8, 7}));
  held.reset();

  rig.receipts.clear();
  auto next = std::make_unique<HeldMessages>();
  next->keep_on_disk([&]() -> base::Result<std::filesystem::path> { return rig.dir.path(); },
                     rig.io.get_executor());
  next->begin(owner);
  EXPECT_EQ(next->owed(), 3u);
  std::vector<OwedReceipt> sent;
  next->serve([&](std::vector<OwedReceipt> owed) { sent = std::move(owed); }, [] {});
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::uint64_t> grams;
  for (const auto& r : sent) {
    EXPECT_EQ(r.sender, sender);
    grams.push_back(r.gram_id);
  }
  EXPECT_EQ(grams, (std::vector<std::uint64_t>{5, 8, 7}));
  for (const auto& r : sent) next->paid(r);
  next.reset();
  auto third = std::make_unique<HeldMessages>();
  third->keep_on_disk([&]() -> base::Result<std::filesystem::path> { return rig.dir.path(); },
                      rig.io.get_executor());
  third->begin(owner);
  EXPECT_EQ(third->owed(), 0u) << "what went out is not sent again";
}

// The journal's log is not given back at each message the page stores: only once the hold has
// rested (no journal write between two rounds of its rest task), and then to nothing.
TEST(HeldOnFullDisk, TheJournalsLogIsGivenBackAtRestNotAtEachMessage) {
  FullDiskRig rig;
  const std::string owner(64, 'a');
  auto held = rig.make_held();
  held->begin(owner);
  const std::filesystem::path wal = rig.dir / "inbox" / (owner + ".db-wal");
  for (int i = 0; i < 20; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_EQ(held->hold(text_message(id)), Keeping::Kept);
    ASSERT_TRUE(held->release(id));
    ASSERT_GT(std::filesystem::file_size(wal), 0u) << "no checkpoint at message " << i;
  }
  EXPECT_EQ(rig.rests_started, 1) << "one rest for the whole run";
  EXPECT_FALSE(held->rest()) << "written since the rest began";
  EXPECT_TRUE(held->rest());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // Something held before the round: the rest ends without a checkpoint, and the next release
  // starts another.
  ASSERT_EQ(held->hold(text_message("n1")), Keeping::Kept);
  ASSERT_TRUE(held->release("n1"));
  EXPECT_EQ(rig.rests_started, 2);
  ASSERT_EQ(held->hold(text_message("n2")), Keeping::Kept);
  EXPECT_TRUE(held->rest());
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
}

// Each refusal of the page's store since it last stored a held event lengthens the first pause of
// the retry that hands it everything again, up to the longest.
TEST(HeldOnFullDisk, APageThatKeepsRefusingWaitsLongerEachTime) {
  FullDiskRig rig;
  auto held = rig.make_held();
  held->begin(std::string(64, 'a'));
  ASSERT_EQ(held->hold(text_message("m1")), Keeping::Kept);
  ASSERT_EQ(held->hold(text_message("m2")), Keeping::Kept);
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 5; ++i) {
    held->page_refused();
    pauses.push_back(first_retry_pause(kDiskRetryFirst, held->refusals()));
    ASSERT_TRUE(held->take_page_refused());
    ASSERT_TRUE(held->retry_ends());
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                               kDiskRetryLongest, kDiskRetryLongest}));
  ASSERT_TRUE(held->release("m1"));
  EXPECT_EQ(held->refusals(), 0u) << "a store that keeps again starts from the first pause";
}

}  // namespace
}  // namespace connection_test
