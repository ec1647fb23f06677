// The connection's commands through the handler against the fake home node: two applications,
// each with its own state, vault and dispatcher, connect, message each other and drop the
// connection by disconnect and by lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>

#include "app/connection/send_to_command.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "app/vault/audit_log.hpp"
#include "app_core.hpp"
#include "mesh_client/mesh_client.hpp"

namespace {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// Short durations so that a dead connection is noticed within the test.
app::connection::Timings fast_timings() {
  app::connection::Timings t;
  t.probe_interval = std::chrono::milliseconds(300);
  t.ping_deadline = std::chrono::milliseconds(500);
  t.relogin = std::chrono::milliseconds(3000);
  t.send_deadline = std::chrono::milliseconds(2000);
  return t;
}

std::unique_ptr<ipc_test::AppCore> make_core(base::Runtime& runtime) {
  return std::make_unique<ipc_test::AppCore>(runtime, ipc_test::CoreOptions{.timings = fast_timings()});
}

class ConnectionBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
  }

  void TearDown() override {
    // Connections end before the runtime that carries them.
    if (a) (void)a->call("disconnect");
    if (b) (void)b->call("disconnect");
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<ipc_test::AppCore> a = make_core(runtime);
  std::unique_ptr<ipc_test::AppCore> b;
};

bool is_decimal(const Json& value) {
  if (!value.is_string()) return false;
  const auto text = value.get<std::string>();
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(ConnectionBindingsTest, ConnectSendAndDisconnect) {
  b = make_core(runtime);
  const Answer connected = a->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  EXPECT_EQ(connected.value, a->user);
  EXPECT_EQ(a->call("my_id").value, a->user);
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  EXPECT_TRUE(b->call("im_ready").value.is_null());

  const Answer sent = a->call("send_to", {{"target", b->user}, {"text", "你好"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(is_decimal(sent.value)) << sent.value.dump();
  EXPECT_NE(sent.value, "0");

  const Json message = b->wait_core([&](const Json& e) {
    return e.value("type", "") == "message" && e["msg"].value("body", "") == "你好";
  });
  ASSERT_FALSE(message.is_null());
  EXPECT_EQ(message["msg"]["from"], a->user);
  EXPECT_TRUE(is_decimal(message["msg"]["seq"])) << message.dump();
  // The receipt names the id that send_to answered, in the same text form.
  const Json receipt = a->wait_core([&](const Json& e) { return e.value("type", "") == "receipt"; });
  EXPECT_EQ(receipt["ref"], sent.value);
  EXPECT_EQ(receipt["from"], b->user);

  EXPECT_TRUE(a->call("disconnect").value.is_null());
  EXPECT_EQ(a->call("my_id").error, "尚未连接");
  EXPECT_EQ(a->call("send_to", {{"target", b->user}, {"text", "x"}}).error, "尚未连接");
  EXPECT_TRUE(a->call("disconnect").value.is_null());  // twice: still null
  // The other side keeps its connection.
  EXPECT_EQ(b->call("my_id").value, b->user);
}

TEST_F(ConnectionBindingsTest, GroupAndRichSendsWriteTheirFrames) {
  b = make_core(runtime);
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);

  // The fake node forwards any frame addressed to a connected id, so b's id serves as a group.
  const Answer group = a->call("send_group", {{"groupId", b->user}, {"text", "大家好"}});
  ASSERT_TRUE(group.ok) << group.error;
  EXPECT_TRUE(is_decimal(group.value));
  const std::string card = R"({"v":1,"kind":"image"})";
  const Answer rich = a->call("send_rich", {{"target", b->user}, {"body", card}, {"group", false}});
  ASSERT_TRUE(rich.ok) << rich.error;
  const Answer rich_group = a->call("send_rich", {{"target", b->user}, {"body", card}, {"group", true}});
  ASSERT_TRUE(rich_group.ok) << rich_group.error;

  struct Seen {
    mesh::GramKind kind;
    std::string type_url;
    std::string value;
  };
  std::vector<Seen> seen;
  for (const auto& gram : node->received()) {
    if (gram.kind() != mesh::GramKind::DirectMessage && gram.kind() != mesh::GramKind::GroupMessage) continue;
    seen.push_back({gram.kind(), gram.payload().type_url(), gram.payload().value()});
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, mesh::GramKind::GroupMessage);
  EXPECT_EQ(seen[0].type_url, "quorvel.v1/text");
  EXPECT_EQ(seen[0].value, "大家好");
  EXPECT_EQ(seen[1].kind, mesh::GramKind::DirectMessage);
  EXPECT_EQ(seen[1].type_url, "quorvel.v1/chat");
  EXPECT_EQ(seen[1].value, card);
  EXPECT_EQ(seen[2].kind, mesh::GramKind::GroupMessage);
  EXPECT_EQ(seen[2].type_url, "quorvel.v1/chat");
}

TEST_F(ConnectionBindingsTest, AnswersWithoutAConnection) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* command;
    Json args;
    const char* error;  // nullptr: answers null
  };
  const Case cases[] = {
      {"send_to", {{"target", std::string(63, 'a')}, {"text", "x"}}, "需要 64 位十六进制的公钥/EntityId"},
      {"send_group", {{"groupId", std::string(63, 'a') + "g"}, {"text", "x"}}, "非法十六进制"},
      {"send_to", {{"target", hex64}, {"text", "x"}}, "尚未连接"},
      {"send_group", {{"groupId", hex64}, {"text", "x"}}, "尚未连接"},
      {"send_rich", {{"target", hex64}, {"body", "{}"}, {"group", true}}, "尚未连接"},
      {"my_id", Json::object(), "尚未连接"},
      {"im_ready", Json::object(), nullptr},
      {"disconnect", Json::object(), nullptr},
      {"connect",
       {{"user", "   "}, {"mode", "lan"}, {"node", "x"}, {"displayName", ""}, {"relayUrls", Json::array()}},
       "请先选择用户身份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer answer = a->call(c.command, c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
  }
}

// Copies an earlier page stored and left "sending": the one this process sent becomes sent with its
// gram id, the one whose send failed and the one it never saw become failed; the answer names them.
TEST_F(ConnectionBindingsTest, SettleGivesEachCopyWhatBecameOfItsSend) {
  b = make_core(runtime);
  ASSERT_TRUE(b->connect(node->address()).ok);
  const auto store = [&](const std::string& id, int ts) {
    const Json copy{{"id", id}, {"from", a->user}, {"body", id}, {"ts", ts}, {"status", 0}};
    ASSERT_TRUE(app::local_store::chat_append(a->dir.path(), a->user, b->user, copy.dump()));
  };
  store("l1", 10);
  store("l2", 11);
  store("l3", 12);
  EXPECT_EQ(a->call("send_to", {{"target", b->user}, {"text", "l2"}, {"localId", "l2"}}).error, "尚未连接");
  ASSERT_TRUE(a->connect(node->address()).ok);
  const Answer sent = a->call("send_to", {{"target", b->user}, {"text", "l1"}, {"localId", "l1"}});
  ASSERT_TRUE(sent.ok) << sent.error;

  const Answer settled = a->call("chat_settle", {{"user", a->user}, {"me", a->user}, {"before", 1000}});
  ASSERT_TRUE(settled.ok) << settled.error;
  EXPECT_EQ(settled.value,
            Json::parse(R"([{"conv":")" + b->user + R"(","id":"l1","status":1,"gramId":)" +
                        sent.value.dump() + R"(},{"conv":")" + b->user +
                        R"(","id":"l2","status":-1},{"conv":")" + b->user + R"(","id":"l3","status":-1}])"));
  const auto rows = Json::parse(*app::local_store::chat_tail(a->dir.path(), a->user, b->user, 10));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["gramId"], sent.value);
  EXPECT_EQ(a->call("chat_settle", {{"user", a->user}, {"me", a->user}, {"before", 1000}}).value,
            Json::array())
      << "nothing is left sending";
}

// The friend's receipt came while no page was there to mark the copy (it died, or was frozen): the
// settling that gives the copy its gram id gives it its delivered mark too, and the receipt is held
// no longer.
TEST_F(ConnectionBindingsTest, AReceiptNoPageTookMarksItsCopyDeliveredWhenSettled) {
  b = make_core(runtime);
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);
  EXPECT_TRUE(a->call("im_ready").value.is_null());
  EXPECT_TRUE(b->call("im_ready").value.is_null());
  const Json copy{{"id", "l1"},   {"from", a->user}, {"to", b->user},
                  {"body", "l1"}, {"ts", 10},        {"status", 0}};
  ASSERT_TRUE(app::local_store::chat_append(a->dir.path(), a->user, b->user, copy.dump()));
  const Answer sent = a->call("send_to", {{"target", b->user}, {"text", "l1"}, {"localId", "l1"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  const Json receipt = a->wait_core(
      [&](const Json& e) { return e.value("type", "") == "receipt" && e.value("ref", "") == sent.value; });
  ASSERT_FALSE(receipt.is_null()) << "the friend's receipt";
  EXPECT_TRUE(
      a->state.connection->held_messages->holds_receipt(b->user, std::stoull(sent.value.get<std::string>())));

  const Answer settled = a->call("chat_settle", {{"user", a->user}, {"me", a->user}, {"before", 1000}});
  ASSERT_TRUE(settled.ok) << settled.error;
  EXPECT_EQ(settled.value, Json::parse(R"([{"conv":")" + b->user + R"(","id":"l1","status":2,"gramId":)" +
                                       sent.value.dump() + "}]"));
  const auto rows = Json::parse(*app::local_store::chat_tail(a->dir.path(), a->user, b->user, 10));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], 2);
  EXPECT_FALSE(
      a->state.connection->held_messages->holds_receipt(b->user, std::stoull(sent.value.get<std::string>())));
}

// An earlier run sent under a clock that read later than this one does (set back since): the new
// start's gram ids still continue above every id its kept sends carry.
TEST_F(ConnectionBindingsTest, GramIdsContinueAboveWhatAnEarlierRunSentUnderALaterClock) {
  b = make_core(runtime);
  const std::uint64_t later_clock = mesh_client::first_gram_id() + 3600ull * 1000 * 1000;
  {
    auto journal = app::local_store::InboxJournal::open(a->dir.path(), a->user);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_TRUE(journal->keep_sent("l0", later_clock, 10));
  }
  ASSERT_TRUE(a->connect(node->address()).ok);
  ASSERT_TRUE(b->connect(node->address()).ok);
  const Answer sent = a->call("send_to", {{"target", b->user}, {"text", "l1"}, {"localId", "l1"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_GT(std::stoull(sent.value.get<std::string>()), later_clock);
}

TEST_F(ConnectionBindingsTest, LockDropsTheConnectionAndLocksTheVault) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  EXPECT_TRUE(a->call("lock").value.is_null());
  EXPECT_EQ(a->call("my_id").error, "尚未连接");
  EXPECT_FALSE(a->state.vault_key.holds_key());
  const auto audit = app::vault::read_audit_log(a->dir.path(), 10);
  ASSERT_FALSE(audit.empty());
  EXPECT_NE(audit.front().find("lock"), std::string::npos) << audit.front();
  // The node saw this device say goodbye.
  bool bye = false;
  for (const auto& gram : node->received()) bye = bye || gram.kind() == mesh::GramKind::Bye;
  EXPECT_TRUE(bye);
  EXPECT_EQ(a->connect(node->address()).error, "未解锁，请先输入主口令");
}

}  // namespace
