// What the hold does when the disk refuses its journal's writes: the message waits in memory and
// its sender's receipt with it, until the journal takes it on a retry or the page's store keeps it;
// only then is the receipt due. The disk is full by injection at SQLite's file layer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/connection/held_messages.hpp"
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

  std::unique_ptr<HeldMessages> make_held() {
    auto held = std::make_unique<HeldMessages>();
    held->keep_on_disk([this]() -> base::Result<std::filesystem::path> { return dir.path(); },
                       io.get_executor());
    held->serve(
        [this](std::vector<OwedReceipt> owed) {
          for (const auto& r : owed) receipts.push_back(r.gram_id);
        },
        [this] { ++retries_started; });
    return held;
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

// A journal the full disk kept from opening at the connect is opened by the retry, and what it
// kept from an earlier run is held beside what waited.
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
  const KeptAgain kept = held->retry_waiting();
  EXPECT_EQ(FullDiskRig::ids(kept.events), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(FullDiskRig::ids(held->events()), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(rig.receipts, (std::vector<std::uint64_t>{1}));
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

}  // namespace
}  // namespace connection_test
