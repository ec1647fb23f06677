// A friend who is away, through the real command handlers against the home node of the try-out:
// a message for him is kept by the node and handed over when he logs in again, his application's
// receipt reaching the sender then; and a message for an identity whose newest device has gone
// goes to a device of it still connected. With TV_RECEIPT_REPLIES set, the sender's store answers
// and the receipt are recorded there for the page's test of a receipt that comes while the
// conversation's rows are read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/ipc/store_bindings.hpp"
#include "app/vault/identity_store.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"

namespace away_friend_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class AwayFriend : public ::testing::Test {
 protected:
  void SetUp() override {
    node = boost::asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(3)),
                                 boost::asio::use_future)
               .get();
    bob = std::make_unique<ipc_test::AppCore>(runtime);
    alice = std::make_unique<ipc_test::AppCore>(runtime);
    ASSERT_TRUE(app::ipc::register_store_commands(bob->dispatcher(), bob->services()));
  }

  void TearDown() override {
    for (auto* core : {bob.get(), alice.get(), alice_second.get()}) {
      if (core) (void)core->call("disconnect");
    }
    boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  // The try-out's rule: kept for the identities it knows.
  void hold_for(std::set<std::string> identities) {
    node->hold_for_away(
        [identities](const p2p::NodeId& id) { return identities.contains(base::hex_encode(id)); });
  }

  static p2p::NodeId id_of(const std::string& hex) {
    p2p::NodeId id{};
    const auto bytes = base::hex_decode(hex);
    if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  void log_in(ipc_test::AppCore& core) {
    const Answer connected = core.connect(node->address());
    ASSERT_TRUE(connected.ok) << connected.error;
    ASSERT_TRUE(core.call("im_ready").ok);
  }

  // Bob's page: its copy stored, sent, then marked as its send's answer says.
  std::string send(const std::string& to, const std::string& text, const std::string& local_id) {
    const Json copy = {{"id", local_id}, {"from", bob->user}, {"to", to},
                       {"body", text},   {"ts", ++ts},        {"status", 0}};
    EXPECT_TRUE(bob->call("chat_append", {{"user", bob->user}, {"conv", to}, {"msg", copy.dump()}}).ok);
    const Answer sent = bob->call("send_to", {{"target", to}, {"text", text}, {"localId", local_id}});
    EXPECT_TRUE(sent.ok) << sent.error;
    if (!sent.ok) return std::string();
    const std::string gram = sent.value.get<std::string>();
    EXPECT_TRUE(mark(to, local_id, gram, 1).ok);
    return gram;
  }

  Answer mark(const std::string& conv, const std::string& id, const std::string& gram, int status) {
    return bob->call("chat_mark", {{"user", bob->user},
                                   {"conv", conv},
                                   {"id", id},
                                   {"gramId", gram},
                                   {"status", status},
                                   {"me", bob->user}});
  }

  Answer tail(const std::string& conv) {
    return bob->call("chat_tail", {{"user", bob->user}, {"conv", conv}, {"limit", 60}});
  }

  // The first message event of `core` whose body is `body`.
  static Json message(ipc_test::AppCore& core, const std::string& body) {
    return core.wait_core([&](const Json& e) {
      return e.value("type", "") == "message" && e["msg"].value("body", "") == body;
    });
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<ipc_test::AppCore> bob;
  std::unique_ptr<ipc_test::AppCore> alice;
  std::unique_ptr<ipc_test::AppCore> alice_second;
  std::int64_t ts = 1000;
};

TEST_F(AwayFriend, HisMessagesAreKeptAndHandedOverInOrderWhenHeLogsIn) {
  hold_for({alice->user});
  log_in(*alice);
  ASSERT_TRUE(alice->call("disconnect").ok);  // away
  log_in(*bob);

  const std::string first = send(alice->user, "你好，Alice", "l1");
  const std::string second = send(alice->user, "在吗？", "l2");
  ASSERT_FALSE(first.empty() || second.empty()) << "sent, not 对方不在线";
  EXPECT_EQ(node->held_for(id_of(alice->user)), 2u);
  // Nobody the node keeps messages for: still refused.
  const Answer stranger =
      bob->call("send_to", {{"target", std::string(64, 'c')}, {"text", "x"}, {"localId", "l3"}});
  EXPECT_FALSE(stranger.ok);

  log_in(*alice);
  ASSERT_FALSE(message(*alice, "在吗？").is_null()) << "handed over at the log-in";
  std::vector<std::string> bodies;
  for (const auto& [channel, event] : alice->events()) {
    if (channel == "core://event" && event.value("type", "") == "message")
      bodies.push_back(event["msg"]["body"]);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"你好，Alice", "在吗？"})) << "each once, in order";
  EXPECT_EQ(node->held_for(id_of(alice->user)), 0u);
  // Alice's application receipts them: Bob's copies become ✓✓ as his page marks them.
  std::vector<Json> receipts;
  for (const std::string& gram : {first, second}) {
    receipts.push_back(bob->wait_core(
        [&](const Json& e) { return e.value("type", "") == "receipt" && e.value("ref", "") == gram; }));
    ASSERT_FALSE(receipts.back().is_null()) << gram;
  }
  const Answer before_marks = tail(alice->user);
  ASSERT_TRUE(before_marks.ok) << before_marks.error;
  const Answer marked = mark(alice->user, "", second, 2);
  ASSERT_TRUE(marked.ok) << marked.error;
  EXPECT_EQ(marked.value, true);
  const Json rows = Json::parse(tail(alice->user).value.get<std::string>());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], 1);
  EXPECT_EQ(rows[1]["status"], 2);
  EXPECT_EQ(rows[1]["gramId"], second);

  if (const char* file = std::getenv("TV_RECEIPT_REPLIES")) {
    // What Bob's page reads of the conversation before the receipt's mark is stored, the receipt
    // of his second message, and the mark's answer.
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", bob->user},
                {"conv", alice->user},
                {"chat_tail#sent", before_marks.value},
                {"receipt", receipts.back()},
                {"chat_mark#received", marked.value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// The node keeps at most a thousand messages for a friend who is away: the next is refused with
// that cause, not as for a friend without a device. With TV_HOLD_FULL_REPLIES set, the refusal is
// recorded there for the page's test of what it shows.
TEST_F(AwayFriend, TheMessageAfterAFullHoldIsRefusedAsAFullHold) {
  hold_for({alice->user});
  log_in(*alice);
  ASSERT_TRUE(alice->call("disconnect").ok);
  log_in(*bob);
  for (std::size_t i = 0; i < fakes::FakeHomeNode::kHeldPerClient; ++i) {
    const Answer sent =
        bob->call("send_to", {{"target", alice->user}, {"text", "第" + std::to_string(i) + "条"}});
    ASSERT_TRUE(sent.ok) << i << ": " << sent.error;
  }
  EXPECT_EQ(node->held_for(id_of(alice->user)), fakes::FakeHomeNode::kHeldPerClient);
  const Answer full = bob->call("send_to", {{"target", alice->user}, {"text", "第1001条"}});
  ASSERT_FALSE(full.ok);
  EXPECT_EQ(full.error, fakes::FakeHomeNode::kHoldFullText);
  // Someone the node keeps nothing for is still away as before.
  const Answer stranger = bob->call("send_to", {{"target", std::string(64, 'c')}, {"text", "x"}});
  ASSERT_FALSE(stranger.ok);
  EXPECT_EQ(stranger.error, "peer offline");

  if (const char* file = std::getenv("TV_HOLD_FULL_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"conv", alice->user}, {"send_to#full", full.error}, {"send_to#away", stranger.error}}.dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// Alice's identity in a second installation (her re-paired one) logs in after the first, then goes:
// the first, still connected, gets the message at once, kept or not.
TEST_F(AwayFriend, AMessageGoesToTheIdentitysDeviceStillConnected) {
  ipc_test::CoreOptions options;
  options.with_identity = false;
  alice_second = std::make_unique<ipc_test::AppCore>(runtime, options);
  auto key = app::state::unlocked_vault_key(alice->state);
  ASSERT_TRUE(key);
  alice_second->state.vault_key.store(*key);
  const std::string file = alice->user + std::string(app::vault::kIdentityFileSuffix);
  std::filesystem::create_directories(alice_second->dir.path() / "identities");
  std::filesystem::copy_file(alice->dir.path() / "identities" / file,
                             alice_second->dir.path() / "identities" / file);
  alice_second->user = alice->user;

  log_in(*alice);
  log_in(*alice_second);
  ASSERT_TRUE(alice_second->call("disconnect").ok);
  log_in(*bob);
  ASSERT_FALSE(send(alice->user, "还在线的那台", "l1").empty());
  EXPECT_FALSE(message(*alice, "还在线的那台").is_null());
}

}  // namespace away_friend_test
