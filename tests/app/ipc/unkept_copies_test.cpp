// The user's own copy that the full disk did not keep, through the real command handler: the
// conversation's newest page hands it back after the stored rows, failed and unkept, to a page that
// opens the conversation again (or a page loaded again), until the store keeps it; one sent all
// the same shows what its send became, and the retry of what waits for the disk stores it once the
// disk takes writes again. With TV_CHAT_REPLIES (a copy refused before its send) or
// TV_SENT_COPY_REPLIES (the delegate's copy, sent all the same) set, the answers are recorded there
// for the page's tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/connection/unkept_copies.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/local_store/store_keys.hpp"
#include "app_core.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"

namespace {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class UnkeptOwnCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc_test::CoreOptions options;
    options.timings.disk_retry = std::chrono::milliseconds(50);
    core = std::make_unique<ipc_test::AppCore>(runtime, options);
    ASSERT_TRUE(app::ipc::register_store_commands(core->dispatcher(), core->services()));
    disk = std::make_unique<test_support::InjectedFullDisk>(core->dir.path());
  }
  void TearDown() override {
    if (friend_core) {
      (void)core->call("disconnect");
      (void)friend_core->call("disconnect");
      boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get();
    }
    friend_core.reset();
    core.reset();
    runtime.stop();
    runtime.join();
  }

  // The user and a friend (whose application receipts what it receives) on a fake home node; the
  // friend's identity is the conversation.
  void connect_with_friend() {
    node = boost::asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                                 boost::asio::use_future)
               .get();
    friend_core = std::make_unique<ipc_test::AppCore>(runtime);
    peer = friend_core->user;
    ASSERT_TRUE(core->connect(node->address()).ok);
    ASSERT_TRUE(friend_core->connect(node->address()).ok);
    ASSERT_TRUE(core->call("im_ready").ok);
    ASSERT_TRUE(friend_core->call("im_ready").ok);
  }

  // The rows the user's store holds for the conversation, read past the command handler.
  Json stored_rows() {
    auto rows = app::local_store::chat_tail(core->dir.path(), core->user, peer, 60);
    return rows ? Json::parse(*rows) : Json::array();
  }
  // Whether `done` holds within the events' limit, looked at as the store changes.
  bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + ipc_test::AppCore::kEventLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  Answer append(const Json& msg) {
    return core->call("chat_append", {{"user", core->user}, {"conv", peer}, {"msg", msg.dump()}});
  }
  Answer tail() { return core->call("chat_tail", {{"user", core->user}, {"conv", peer}, {"limit", 60}}); }
  Json tail_rows() {
    const Answer answer = tail();
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ok ? Json::parse(answer.value.get<std::string>()) : Json::array();
  }
  Json own(const std::string& id, std::int64_t status, std::int64_t ts) const {
    return {{"id", id}, {"from", core->user}, {"to", peer}, {"body", "mine " + id},
            {"ts", ts}, {"status", status}};
  }

  static constexpr const char* kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  std::string peer = kPeer;
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<ipc_test::AppCore> core;
  std::unique_ptr<ipc_test::AppCore> friend_core;
  std::unique_ptr<test_support::InjectedFullDisk> disk;
};

TEST_F(UnkeptOwnCopies, TheHistoryHandsThemBackFailedUntilTheStoreKeepsThem) {
  const Json theirs = {{"id", "p1"}, {"from", kPeer}, {"to", core->user}, {"body", "hi"}, {"ts", 1}};
  ASSERT_TRUE(append(theirs).ok);
  disk->fill();
  // Refused on the full disk: the user's sending copy is held, a message of the friend's (the
  // connection holds those) is not.
  const Answer refused = append(own("l10", 0, 10));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, base::kDiskFullText);
  EXPECT_FALSE(append({{"id", "p2"}, {"from", kPeer}, {"body", "x"}, {"ts", 11}, {"status", 0}}).ok);
  EXPECT_FALSE(append(own("l13", 0, 13)).ok);
  // 重试 on a disk still full: the copy keeps its place.
  EXPECT_FALSE(append(own("l10", 0, 10)).ok);

  const Answer reopened = tail();
  const Answer opened = core->call("chat_open", {{"user", core->user}});
  Json rows = tail_rows();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "p1");
  EXPECT_FALSE(rows[0].contains("unkept"));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rows[i]["id"], i == 1 ? "l10" : "l13");
    EXPECT_EQ(rows[i]["status"], -1) << "shown failed, with 重试";
    EXPECT_EQ(rows[i]["unkept"], true) << "重试 stores it before it sends it";
    EXPECT_EQ(rows[i]["body"], "mine " + rows[i]["id"].get<std::string>());
  }
  // Another conversation, or another identity's page, has none of them.
  const Answer other =
      core->call("chat_tail", {{"user", core->user}, {"conv", std::string(64, 'c')}, {"limit", 60}});
  EXPECT_EQ(other.value, "[]");

  if (const char* file = std::getenv("TV_CHAT_REPLIES")) {
    // What a page that opens this conversation again is answered, for the page's tests.
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", core->user},
                {"conv", kPeer},
                {"chat_open#unkept", opened.value},
                {"chat_tail#unkept", reopened.value},
                {"chat_append#full", refused.error}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }

  disk->free_space();
  // 重试 stores it: it is a stored row from then on, held no longer.
  ASSERT_TRUE(append(own("l10", 0, 10)).ok);
  rows = tail_rows();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[1]["id"], "l10");
  EXPECT_EQ(rows[1]["status"], 0);
  EXPECT_FALSE(rows[1].contains("unkept"));
  EXPECT_EQ(rows[2]["id"], "l13");
  EXPECT_EQ(rows[2]["unkept"], true);
  EXPECT_EQ(core->state.connection->unkept_copies.size(), 1u);
}

TEST_F(UnkeptOwnCopies, ACopyWhoseSendFailsIsFailedAgain) {
  // A first conversation on a full disk: the store does not even open, and the newest page is the
  // copy alone.
  disk->fill();
  ASSERT_FALSE(append(own("a20", 0, 20)).ok);
  Json rows = tail_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["unkept"], true);
  // Sent with its copy's id all the same (the delegate sends what it answered whether stored or
  // not); not connected, the send fails: still a failed send that 重试 stores first.
  (void)core->call("send_to", {{"target", kPeer}, {"text", "mine a20"}, {"localId", "a20"}});
  EXPECT_EQ(core->state.connection->unkept_copies.size(), 1u);
  rows = tail_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], -1);
  EXPECT_EQ(rows[0]["unkept"], true);
  EXPECT_EQ(core->state.connection->unkept_copies.waiting_to_store(), 0u);
}

// The delegate's answer (its copy refused, sent all the same) and a model conversation's copy
// (stored as sent, refused) are sent although not stored: the newest page and the conversation list
// show them as their sends stand, the friend's receipt included, and the hold's retry stores them,
// once, as soon as the disk takes writes again.
TEST_F(UnkeptOwnCopies, ACopySentWhileTheDiskIsFullIsStoredAsSentOnceItTakesWrites) {
  connect_with_friend();
  const Json theirs = {{"id", "p1"}, {"from", peer}, {"to", core->user}, {"body", "hi"}, {"ts", 1}};
  ASSERT_TRUE(append(theirs).ok);
  disk->fill();
  const Answer refused_a30 = append(own("a30", 0, 30));
  ASSERT_FALSE(refused_a30.ok);
  ASSERT_FALSE(append(own("m31", 1, 31)).ok) << "a copy stored as sent, refused";
  const Answer sent = core->call("send_to", {{"target", peer}, {"text", "mine a30"}, {"localId", "a30"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  const std::string gram = sent.value.get<std::string>();
  // The friend's application has it and receipts it; the receipt is held beside the copy.
  ASSERT_FALSE(friend_core
                   ->wait_core([&](const Json& e) {
                     return e.value("type", "") == "message" && e["msg"].value("body", "") == "mine a30";
                   })
                   .is_null());
  const Json receipt = core->wait_core(
      [&](const Json& e) { return e.value("type", "") == "receipt" && e.value("ref", "") == gram; });
  ASSERT_FALSE(receipt.is_null());
  const auto& held = core->state.connection->held_messages;
  ASSERT_TRUE(eventually([&] { return held->holds_receipt(peer, std::stoull(gram)); }));
  // The page marks the receipt: the store holds no such copy, so nothing is written (false, not
  // the disk's refusal), and the receipt stays held for the copy.
  const Answer marked = core->call("chat_mark", {{"user", core->user},
                                                 {"conv", peer},
                                                 {"id", ""},
                                                 {"gramId", gram},
                                                 {"status", 2},
                                                 {"me", core->user}});
  ASSERT_TRUE(marked.ok) << marked.error;
  EXPECT_EQ(marked.value, false);
  EXPECT_TRUE(held->holds_receipt(peer, std::stoull(gram)));

  Json rows = tail_rows();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[1]["id"], "a30");
  EXPECT_EQ(rows[1]["status"], 2) << "its receipt came: ✓✓";
  EXPECT_EQ(rows[1]["gramId"], gram);
  EXPECT_EQ(rows[1]["unkept"], true) << "not among the stored rows: the view counts its place apart";
  EXPECT_EQ(rows[2]["id"], "m31");
  EXPECT_EQ(rows[2]["status"], 1);
  // The conversation list's last message is the one the view ends with.
  const Answer opened = core->call("chat_open", {{"user", core->user}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const Json index = Json::parse(opened.value.get<std::string>());
  const Json entry = index["convos"][app::local_store::ascii_lower(peer)];
  EXPECT_EQ(entry["count"], 1) << "only the stored row is counted";
  EXPECT_EQ(entry["last"]["id"], "m31");
  EXPECT_TRUE(stored_rows().size() == 1u) << "nothing is stored while the disk is full";

  if (const char* file = std::getenv("TV_SENT_COPY_REPLIES")) {
    // What the page of a delegate's answer is answered as it stores, sends, sees its copy
    // received and marks the receipt, and what a page that opens the conversation again is
    // handed, for the page's tests.
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", core->user},
                {"conv", peer},
                {"chat_append#full", refused_a30.error},
                {"send_to", sent.value},
                {"receipt", receipt},
                {"chat_mark#unkept", marked.value},
                {"chat_tail#sent", tail().value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }

  disk->free_space();
  ASSERT_TRUE(eventually([&] { return core->state.connection->unkept_copies.size() == 0; }))
      << "stored by the retry, without the page";
  rows = stored_rows();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[1]["id"], "a30");
  EXPECT_EQ(rows[1]["status"], 2);
  EXPECT_EQ(rows[1]["gramId"], gram);
  EXPECT_FALSE(rows[1].contains("unkept"));
  EXPECT_EQ(rows[2]["id"], "m31");
  EXPECT_EQ(rows[2]["status"], 1);
  EXPECT_TRUE(eventually([&] { return !held->holds_receipt(peer, std::stoull(gram)); }))
      << "the receipt is done with once its copy is stored delivered";
  // The newest page is the stored rows alone now: nothing twice.
  EXPECT_EQ(tail_rows(), rows);
}

TEST(UnkeptCopiesBound, TheOldestGoBeyondTheBound) {
  app::connection::UnkeptCopies copies(2);
  const std::string me(64, 'a'), peer(64, 'b');
  for (const char* id : {"l1", "l2", "l3"})
    copies.refused(me, peer, Json{{"id", id}, {"from", me}, {"status", 0}}.dump());
  const auto held = copies.copies(me, peer);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]["id"], "l2");
  EXPECT_EQ(held[1]["id"], "l3");
  // Stored among many, or under the conversation's other spelling.
  copies.stored(me, std::string(64, 'B'), Json::array({Json{{"id", "l3"}}}).dump());
  EXPECT_EQ(copies.copies(me, peer).size(), 1u);
}

}  // namespace
