// pair_request and pair_ticket up to the waiting task, with a stand-in for the temporary
// connection: sign-in answers, the request frame, the inbox, and what is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/pairing/pairing_request.hpp"
#include "app/pairing/pairing_rig.hpp"
#include "base/encoding.hpp"
#include "p2p/loopback_harness.hpp"

namespace pairing_request_test {

using namespace pairing_rig;
using p2p_test::run_async;

// Runs request_pairing against a scripted connection and checks three sides of it: the answer,
// what went over the connection, and what the outgoing slot holds afterwards. A test builds a Rig
// on its coroutine's executor, sets the link's answers, then awaits the request. FakeOpener hands
// out the one FakeLink that the test also holds, so the test can read the recorded parameters and
// frames. A request that succeeds leaves a waiting task behind, so Rig::finish must run before the
// coroutine ends.
class FakeLink : public TemporaryLink {
 public:
  explicit FakeLink(asio::any_io_executor executor) {
    auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(std::move(executor));
    to_inbox.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
  }
  mesh_client::CallResult<std::string> login_answer;
  // When set, send_request answers with an error and records nothing, so requests holds just the
  // frames that counted as sent.
  bool send_fails = false;
  std::vector<std::string> login_params;
  std::vector<Sent> requests;
  std::optional<mesh_client::QueueSender<mesh::Gram>> to_inbox;
  std::optional<mesh_client::QueueReceiver<mesh::Gram>> inbox;

  asio::awaitable<mesh_client::CallResult<std::string>> call_text(std::string method,
                                                                  std::string params) override {
    EXPECT_EQ(method, "name.login");
    login_params.push_back(std::move(params));
    co_return login_answer;
  }
  asio::awaitable<mesh_client::CallResult<void>> send_request(crypto::PublicKey to,
                                                              std::string json) override {
    if (send_fails) co_return mesh_client::call_failed("stream reset");
    // The type URL is filled in here because the caller passes none, so it proves nothing about
    // the code under test.
    requests.push_back(Sent{to, "quorvel.v1/pair.request", std::move(json)});
    co_return mesh_client::CallResult<void>{};
  }
  std::optional<mesh_client::QueueReceiver<mesh::Gram>> take_inbox() override {
    // Moving out of the optional would leave it engaged with an emptied receiver. The exchange
    // makes a second call, or a call after inbox.reset(), return nullopt, which stands for an
    // inbox already taken.
    return std::exchange(inbox, {});
  }
};

class FakeOpener : public TemporaryLinkOpener {
 public:
  std::shared_ptr<FakeLink> link;
  std::optional<base::Error> refuse;
  std::vector<std::string> domains;
  std::vector<NodeRoutes> routes;

  asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> open(std::string, std::string domain,
                                                                     crypto::SecretKey,
                                                                     NodeRoutes along) override {
    // Domain and routes are recorded before the refusal is looked at, so a refused open is seen as
    // well.
    domains.push_back(std::move(domain));
    routes.push_back(std::move(along));
    if (refuse) co_return std::unexpected(*refuse);
    co_return std::static_pointer_cast<TemporaryLink>(link);
  }
};

class NullSink : public PairEventSink {
 public:
  void emit_pair_event(const std::string&) override {}
};

// The pairing is declared last because it is built from the members above it, and members are
// built in declaration order and destroyed in reverse.
struct Rig {
  test_support::TempDir dir;
  app::vault::VaultKeySlot slot;
  OutgoingPairingSlot outgoing;
  FakeOpener opener;
  NullSink sink;
  NewDevicePairing pairing;

  explicit Rig(asio::any_io_executor executor)
      : pairing{FlowContext{outgoing, slot, dir.path()}, opener, sink, executor} {
    // The key goes in after the pairing was built on this slot, which is early enough since no
    // request runs before the constructor returns.
    slot.store(crypto::SecretKey::random());
    opener.link = std::make_shared<FakeLink>(executor);
  }
  // Ends the waiting task that a successful request started.
  void finish() {
    pair_cancel(pairing);
    opener.link->to_inbox.reset();
  }
};

// The page's federation names its own relay and discovery endpoint (a local run, an invite link).
NodeRoutes page_routes() {
  return NodeRoutes{{"https://127.0.0.1:9/relay"}, "http://127.0.0.1:9/pkarr", std::nullopt};
}

// Padding and capitals are deliberate input: the push test expects "ann" and "example.org" from
// them. The password selects the push road; the ticket test passes nullopt in its place.
PairRequestArgs push_args() {
  return PairRequestArgs{" Ann ", "Example.ORG", std::string("pw"), "", "", page_routes()};
}

TEST(PairingRequest, PushRoad) {
  run_async([]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    // The key encodes as "a1a1...", and the replace turns that into "A1a1..." with blanks and a
    // newline around it. It must still decode to key_of(0xA1), so trimming and mixed-case hex are
    // both covered.
    rig.opener.link->login_answer = "  " + base::hex_encode(key_of(0xA1)).replace(0, 2, "A1") + "\n";
    PairRequestArgs args = push_args();
    auto answer = co_await request_pairing(rig.pairing, std::move(args));
    // ASSERT_TRUE cannot stand here: it expands to a plain return, which a coroutine may not
    // contain.
    P2P_REQUIRE(answer.has_value());
    const auto result = nlohmann::ordered_json::parse(*answer);
    const std::string rid = result["rid"];
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(rig.opener.domains, std::vector<std::string>{"example.org"});
    // The node is looked for along the page's routes, not the built-in ones.
    P2P_REQUIRE(rig.opener.routes.size() == 1);
    EXPECT_EQ(rig.opener.routes[0].relay_urls, page_routes().relay_urls);
    EXPECT_EQ(rig.opener.routes[0].pkarr_url, page_routes().pkarr_url);
    // Compared as text, so the key order counts too.
    EXPECT_EQ(rig.opener.link->login_params,
              std::vector<std::string>{R"({"local":"ann","domain":"example.org","password":"pw"})"});
    P2P_REQUIRE(rig.opener.link->requests.size() == 1);
    EXPECT_EQ(rig.opener.link->requests[0].to, key_of(0xA1));
    auto request = decode_request(base::as_bytes(rig.opener.link->requests[0].json));
    P2P_REQUIRE(request.has_value());
    EXPECT_EQ(request->rid, rid);
    EXPECT_EQ(request->name, "ann@example.org");
    {
      // The inner block gives the slot back before finish() cancels the pairing.
      auto access = rig.outgoing.lock();
      auto* stored = access.find(rid);
      P2P_REQUIRE(stored != nullptr);
      EXPECT_EQ(stored->peer, key_of(0xA1));
      EXPECT_EQ(stored->connection.get(), rig.opener.link.get());
    }
    rig.finish();
  });
}

// Without a password there is no sign-in and no frame: the link is opened and kept, but the other
// side's key is still unknown, so the stored peer stays empty.
TEST(PairingRequest, TicketRoad) {
  run_async([]() -> asio::awaitable<void> {
    Rig rig(co_await asio::this_coro::executor);
    PairRequestArgs args{"ann", "example.org", std::nullopt, "", "pc", page_routes()};
    auto answer = co_await request_pairing(rig.pairing, std::move(args));
    P2P_REQUIRE(answer.has_value());
    const auto result = nlohmann::ordered_json::parse(*answer);
    EXPECT_TRUE(std::string(result["ticket"]).starts_with("vxpair1:"));
    P2P_REQUIRE(rig.opener.routes.size() == 1);
    EXPECT_EQ(rig.opener.routes[0].pkarr_url, page_routes().pkarr_url);
    EXPECT_TRUE(rig.opener.link->login_params.empty());
    EXPECT_TRUE(rig.opener.link->requests.empty());
    {
      auto access = rig.outgoing.lock();
      auto* stored = access.find(std::string(result["rid"]));
      P2P_REQUIRE(stored != nullptr);
      EXPECT_FALSE(stored->peer.has_value());
    }
    rig.finish();
  });
}

TEST(PairingRequest, Failures) {
  run_async([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::function<void(Rig&, PairRequestArgs&)> setup;
      std::string answer;  // the error text, or the JSON answer
    };
    const std::string have_key = base::hex_encode(key_of(0xA1));
    const std::vector<Case> cases = {
        {"bad account", [](Rig&, PairRequestArgs& a) { a.local = "a b"; }, "用户名或域名不合法"},
        {"registry",
         [](Rig& r, PairRequestArgs&) { r.opener.refuse = base::Error("注册中心没有返回该域名的节点公钥"); },
         "注册中心没有返回该域名的节点公钥"},
        {"login refused",
         [](Rig& r, PairRequestArgs&) {
           r.opener.link->login_answer = mesh_client::call_failed("bad_password");
         },
         "bad_password"},
        {"domain unknown",
         [](Rig& r, PairRequestArgs&) {
           // Unlike bad_password above, which comes through unchanged, this text is replaced by
           // one meant for the user, even with other words in front of it.
           r.opener.link->login_answer = mesh_client::call_failed("x 域名未登记");
         },
         "这个域名还没有在注册中心登记，不能用来注册或登录。"},
        {"login timed out",
         [](Rig& r, PairRequestArgs&) {
           r.opener.link->login_answer = std::unexpected(mesh_client::CallError::timeout());
         },
         "call timed out"},
        {"bad login key", [](Rig& r, PairRequestArgs&) { r.opener.link->login_answer = "abc"; },
         "Home Node 返回的公钥无效"},
        {"inbox taken",
         [](Rig& r, PairRequestArgs&) {
           r.opener.link->login_answer = base::hex_encode(key_of(0xA1));
           r.opener.link->inbox.reset();
         },
         "inbox 已被占用"},
        {"send fails",
         [](Rig& r, PairRequestArgs&) {
           r.opener.link->login_answer = base::hex_encode(key_of(0xA1));
           r.opener.link->send_fails = true;
         },
         "stream reset"},
        {"already held",
         [&](Rig& r, PairRequestArgs&) {
           r.opener.link->login_answer = have_key;
           // An ofstream creates no directories, so this comes first. The file's content is no
           // real sealed data: its presence under the key's name is enough for the "have" answer,
           // which is a success and not an error.
           std::filesystem::create_directories(r.dir.path() / "devices");
           std::ofstream(r.dir.path() / "devices" / (have_key + ".dev.enc")) << "sealed";
         },
         R"({"have":true,"user":")" + have_key + R"("})"},
    };
    for (const auto& c : cases) {
      Rig rig(co_await asio::this_coro::executor);
      PairRequestArgs args = push_args();
      // Each case starts from arguments that would succeed and spoils them or the rig, so the
      // setup has to run before the arguments are moved away.
      c.setup(rig, args);
      auto answer = co_await request_pairing(rig.pairing, std::move(args));
      EXPECT_EQ(answer ? *answer : answer.error().message, c.answer) << c.name;
      EXPECT_EQ(rig.outgoing.lock().record().has_value(), false) << c.name;
      // One owner means that just the opener's own pointer is left; a count of 2 would show that
      // the flow or the slot still holds the link.
      EXPECT_EQ(rig.opener.link.use_count(), 1) << c.name << ": the temporary connection was let go";
    }
  });
}

}  // namespace pairing_request_test
