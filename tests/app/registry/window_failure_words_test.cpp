// The window's failures whose words the page gives, invoked as the page invokes them against the
// fake registry, the fake home node and the fake relay: a domain the registry does not know, a relay
// that refuses at once (nothing listens at its port, its certificate is not trusted, or it is no
// relay), a name the node will not issue, and the home node gone under a live connection. With
// TV_WINDOW_WORDS_REPLIES set, the rejections are recorded there for the page's tests of the views
// that show them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "app/registry/account_core_rig.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_relay_server.hpp"

namespace window_failure_words_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A loopback port where nothing listens: one just bound and let go.
std::uint16_t refusing_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

class WindowFailureWords : public ::testing::Test, protected registry_test::AccountCoreRig {
 protected:
  void SetUp() override {
    start_account_node();
    directory = fakes::FakeDirectoryHub::install(*node);
    ASSERT_TRUE(open_account_core());
    ASSERT_TRUE(app::ipc::register_social_commands(core->dispatcher(), {core->services()}));
    ASSERT_TRUE(app::ipc::register_directory_commands(core->dispatcher(), {core->state}));
  }

  void TearDown() override { close_account_core(); }

  // The log-in card's request for `domain` over the relays `relays`.
  Answer login(const std::string& domain, Json relays, const std::string& pkarr) {
    return core->call("account_login", {{"local", "ann"},
                                        {"domain", domain},
                                        {"password", "secret-pw-1"},
                                        {"user", ""},
                                        {"nickname", ""},
                                        {"registry", registry->base_url() + "/"},
                                        {"relayUrls", std::move(relays)},
                                        {"pkarrUrl", pkarr},
                                        {"dnsOrigin", nullptr}});
  }

  // The connect form's request for the node over the relays `relays`.
  Answer connect_over(Json relays, const std::string& pkarr) {
    return core->call("connect", {{"user", core->user},
                                  {"mode", "selfhost"},
                                  {"node", node_hex},
                                  {"displayName", "tester"},
                                  {"relayUrls", std::move(relays)},
                                  {"pkarrUrl", pkarr},
                                  {"dnsOrigin", nullptr}});
  }

  test_support::TempDir relay_dir;
  test_support::TempDir untrusted_dir;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
};

TEST_F(WindowFailureWords, TheRejectionsTheWindowShows) {
  Json replies = Json::object();

  // The registry knows no such domain: its 404 names nothing else.
  const Answer unknown = login("gone.test", Json::array(), records->base_url());
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "not found");
  replies["account_login#unknown_domain"] = unknown.error;

  // The only relay refuses at once (its port no longer listens), and discovery knows no
  // address: the home node is not reached, and the answer names the relay's refusal, not the
  // time-out the dial would otherwise have waited for.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing_port());
  auto stopped = fakes::FakeRelayServer::start(runtime.executor(), relay_dir.path());
  const std::string stopped_url = stopped->url();
  stopped->stop();
  const std::string stopped_host = stopped_url.substr(
      std::string("https://").size(), stopped_url.rfind('/') - std::string("https://").size());
  const Json relays = Json::array({stopped_url});
  const Answer unrelayed = login("fake.test", relays, nowhere);
  ASSERT_FALSE(unrelayed.ok);
  EXPECT_NE(unrelayed.error.find("relay server unreachable: " + stopped_host + ": websocket connect:"),
            std::string::npos)
      << unrelayed.error;
  EXPECT_NE(unrelayed.error.find("refused"), std::string::npos) << unrelayed.error;
  replies["account_login#relay_refused"] = unrelayed.error;
  const Answer unconnected = connect_over(relays, nowhere);
  ASSERT_FALSE(unconnected.ok);
  EXPECT_NE(unconnected.error.find("relay server unreachable: " + stopped_host + ": websocket connect:"),
            std::string::npos)
      << unconnected.error;
  replies["connect#relay_refused"] = unconnected.error;

  // The relay listens, but its certificate is one this machine does not trust: its TLS
  // handshake fails at once, and no client ever gets as far as proving its key.
  auto untrusted = fakes::FakeRelayServer::start(runtime.executor(), untrusted_dir.path());
  const std::string untrusted_host = untrusted->url().substr(
      std::string("https://").size(), untrusted->url().rfind('/') - std::string("https://").size());
  const Answer unverified = connect_over(Json::array({untrusted->url()}), nowhere);
  ASSERT_FALSE(unverified.ok);
  EXPECT_NE(
      unverified.error.find("relay server unreachable: " + untrusted_host + ": websocket TLS handshake:"),
      std::string::npos)
      << unverified.error;
  EXPECT_EQ(untrusted->counts().authenticated, 0u);
  replies["connect#relay_tls"] = unverified.error;
  untrusted->stop();

  // The address is a web server but no relay: it declines the WebSocket upgrade.
  const std::string web = records->base_url();  // "http://127.0.0.1:<port>/pkarr"
  const std::string web_host = web.substr(7, web.find('/', 7) - 7);
  const Answer declined = connect_over(Json::array({web.substr(0, web.find('/', 7)) + "/relay"}), nowhere);
  ASSERT_FALSE(declined.ok);
  EXPECT_NE(declined.error.find("relay server unreachable: " + web_host + ": websocket upgrade:"),
            std::string::npos)
      << declined.error;
  replies["connect#relay_declined"] = declined.error;

  // Connected: the node issues no name it does not accept.
  const Answer connected = core->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  const Answer bad = core->call("name_claim", {{"localPart", "Ann Lee!"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "invalid name");
  replies["name_claim#invalid"] = bad.error;
  ASSERT_TRUE(core->call("name_claim", {{"localPart", "ann"}}).ok);
  ipc_test::AppCore other(runtime);
  ASSERT_TRUE(app::ipc::register_directory_commands(other.dispatcher(), {other.state}));
  ASSERT_TRUE(other.connect(node->address()).ok);
  const Answer taken = other.call("name_claim", {{"localPart", "ann"}});
  EXPECT_EQ(taken.error, "name_taken");
  replies["name_claim#taken"] = taken.error;
  (void)other.call("disconnect");

  // The home node goes away under the live connection.
  boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get();
  const Answer group = core->call("group_create", {{"name", "读书会"}});
  ASSERT_FALSE(group.ok);
  replies["group_create#node_gone"] = group.error;
  const Answer claim = core->call("name_claim", {{"localPart", "ann2"}});
  ASSERT_FALSE(claim.ok);
  replies["name_claim#node_gone"] = claim.error;
  const Answer resolved = core->call("name_resolve", {{"name", "ann@fake.test"}});
  ASSERT_FALSE(resolved.ok);
  replies["name_resolve#node_gone"] = resolved.error;
  const Answer sent =
      core->call("send_to", {{"target", std::string(64, 'c')}, {"text", "在吗"}, {"localId", "l1"}});
  ASSERT_FALSE(sent.ok);
  replies["send_to#node_gone"] = sent.error;

  if (const char* file = std::getenv("TV_WINDOW_WORDS_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << replies.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  std::cerr << replies.dump(1) << "\n";
}

// The relay set for the connection refuses at once, but discovery gives the node's direct
// address: the connect form gets through there, and the relay's refusal is no failure of it.
TEST_F(WindowFailureWords, ARefusingRelayLeavesTheNodesDirectPath) {
  auto stopped = fakes::FakeRelayServer::start(runtime.executor(), relay_dir.path());
  const std::string stopped_url = stopped->url();
  stopped->stop();
  const Answer connected = connect_over(Json::array({stopped_url}), records->base_url());
  EXPECT_TRUE(connected.ok) << connected.error;
  EXPECT_TRUE(core->call("name_claim", {{"localPart", "ann"}}).ok);
}

}  // namespace window_failure_words_test
