// The user's own copy that the full disk did not keep, through the real command handler: the
// conversation's newest page hands it back after the stored rows, failed and unkept, to a page that
// opens the conversation again (or a page loaded again), until the store keeps it or it is sent all
// the same. With TV_CHAT_REPLIES set, the answers are recorded there for the page's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/connection/unkept_copies.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app_core.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"

namespace {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class UnkeptOwnCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_unique<ipc_test::AppCore>(runtime);
    ASSERT_TRUE(app::ipc::register_store_commands(core->dispatcher(), core->services()));
    disk = std::make_unique<test_support::InjectedFullDisk>(core->dir.path());
  }
  void TearDown() override {
    core.reset();
    runtime.stop();
    runtime.join();
  }

  Answer append(const Json& msg) {
    return core->call("chat_append", {{"user", core->user}, {"conv", kPeer}, {"msg", msg.dump()}});
  }
  Answer tail() { return core->call("chat_tail", {{"user", core->user}, {"conv", kPeer}, {"limit", 60}}); }
  Json tail_rows() {
    const Answer answer = tail();
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ok ? Json::parse(answer.value.get<std::string>()) : Json::array();
  }
  Json own(const std::string& id, std::int64_t status, std::int64_t ts) const {
    return {{"id", id}, {"from", core->user}, {"to", kPeer}, {"body", "mine " + id},
            {"ts", ts}, {"status", status}};
  }

  static constexpr const char* kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::unique_ptr<ipc_test::AppCore> core;
  std::unique_ptr<test_support::InjectedFullDisk> disk;
};

TEST_F(UnkeptOwnCopies, TheHistoryHandsThemBackFailedUntilTheStoreKeepsThem) {
  const Json theirs = {{"id", "p1"}, {"from", kPeer}, {"to", core->user}, {"body", "hi"}, {"ts", 1}};
  ASSERT_TRUE(append(theirs).ok);
  disk->fill();
  // Refused on the full disk: the user's sending copy is held, a message of the friend's (the
  // connection holds those) and a copy sent already are not.
  const Answer refused = append(own("l10", 0, 10));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, base::kDiskFullText);
  EXPECT_FALSE(append({{"id", "p2"}, {"from", kPeer}, {"body", "x"}, {"ts", 11}, {"status", 0}}).ok);
  EXPECT_FALSE(append(own("l12", 1, 12)).ok);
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

TEST_F(UnkeptOwnCopies, ACopySentAllTheSameIsNoFailedSend) {
  // A first conversation on a full disk: the store does not even open, and the newest page is the
  // copy alone.
  disk->fill();
  ASSERT_FALSE(append(own("a20", 0, 20)).ok);
  const Json rows = tail_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["unkept"], true);
  // Sent with its copy's id (the delegate sends what it answered whether stored or not): nothing to
  // offer 重试 for. Not connected, the send fails, but it was begun.
  (void)core->call("send_to", {{"target", kPeer}, {"text", "mine a20"}, {"localId", "a20"}});
  EXPECT_EQ(core->state.connection->unkept_copies.size(), 0u);
  const Answer after = tail();
  EXPECT_FALSE(after.ok) << "the store's own failure, as before: " << after.value;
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
