// The agent application's three HTTP clients against a loopback server: their settings, redirects
// followed by the application client alone, one client per kind for every caller, however many ask
// at once, and clients that end with their application, so that the next one (in the same
// process) fetches through clients of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "agent/app/core/http_clients.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/fake_market_source.hpp"
#include "support/redirect_server.hpp"

namespace agent::app::clients_test {
namespace {

namespace asio = boost::asio;

TEST(AgentHttpClients, SettingsOfTheThreeClients) {
  const auto app = app_http_client_options();
  EXPECT_EQ(app.user_agent, "zel-agent-app/0.1");
  EXPECT_EQ(app.timeout, std::chrono::seconds(30));
  EXPECT_EQ(app.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(app.max_redirects, 10);
  const auto market = market_http_client_options();
  EXPECT_EQ(market.user_agent, "zel-agent-market/0.1");
  EXPECT_EQ(market.timeout, std::chrono::seconds(20));
  EXPECT_EQ(market.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(market.max_redirects, 0);
  const auto upload = upload_http_client_options();
  EXPECT_EQ(upload.user_agent, "");
  EXPECT_EQ(upload.timeout, std::chrono::seconds(120));
  EXPECT_EQ(upload.connect_timeout, net::HttpClientOptions{}.connect_timeout);
  EXPECT_EQ(upload.max_redirects, 0);
}

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

asio::awaitable<Answer> fetch(std::shared_ptr<net::HttpClient> client, std::string url) {
  net::HttpClientRequest request;
  request.url = std::move(url);
  auto response = co_await client->send(std::move(request));
  EXPECT_TRUE(response.has_value());
  if (!response) co_return Answer{};
  co_return Answer{response->status, std::string(response->headers.find("location").value_or("")),
                   response->body};
}

asio::awaitable<void> exercise(std::shared_ptr<net::HttpClient> app, std::shared_ptr<net::HttpClient> market,
                               std::shared_ptr<net::HttpClient> upload) {
  auto served = co_await test_support::start_redirect_server();
  const Answer portal = co_await fetch(app, served.base + "/start");
  EXPECT_EQ(portal.status, 200u);
  EXPECT_EQ(portal.body, "zel-agent-app/0.1");
  const Answer catalogue = co_await fetch(market, served.base + "/start");
  EXPECT_EQ(catalogue.status, 302u);
  EXPECT_EQ(catalogue.location, "/end");
  const Answer market_agent = co_await fetch(market, served.base + "/end");
  EXPECT_EQ(market_agent.body, "zel-agent-market/0.1");
  const Answer stored = co_await fetch(upload, served.base + "/start");
  EXPECT_EQ(stored.status, 302u);
  EXPECT_EQ(stored.location, "/end");
  const Answer upload_agent = co_await fetch(upload, served.base + "/end");
  EXPECT_EQ(upload_agent.body, "-");
  co_await served.stop();
}

TEST(AgentHttpClients, OneClientPerKindFollowingRedirectsOnlyForTheApplication) {
  asio::io_context io;
  AgentHttpClients clients(io.get_executor());
  // Eight callers at once get one client.
  std::vector<std::shared_ptr<net::HttpClient>> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : seen) {
      callers.emplace_back([&slot, &clients] {
        auto client = clients.shared_http_client();
        if (client) slot = *client;
      });
    }
  }
  ASSERT_TRUE(seen[0]);
  for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
  auto market = clients.market_http_client();
  auto upload = clients.upload_http_client();
  ASSERT_TRUE(market && upload);
  EXPECT_NE(*market, seen[0]);
  EXPECT_NE(*upload, *market);
  EXPECT_EQ(*clients.market_http_client(), *market);
  EXPECT_EQ(*clients.upload_http_client(), *upload);
  // Another set has clients of its own.
  AgentHttpClients other(io.get_executor());
  EXPECT_NE(*other.shared_http_client(), seen[0]);

  auto done = asio::co_spawn(io, exercise(seen[0], *market, *upload), asio::use_future);
  io.run();
  done.get();

  // Ended, the set lets its clients go and builds none again.
  std::weak_ptr<net::HttpClient> held = seen[0];
  seen.clear();
  clients.end();
  EXPECT_TRUE(held.expired());
  for (const auto& asked :
       {clients.shared_http_client(), clients.market_http_client(), clients.upload_http_client()}) {
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().message, kClientsEndedText);
  }
}

// Two applications, each on a runtime of its own, built and ended one after the other in one
// process (as a workbench restart does): each signs in through its application client and fetches
// a market index through its market client.
TEST(AgentHttpClientsPerApplication, ApplicationsOneAfterTheOtherFetchThroughTheirOwnClients) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    dispatch_rig::DispatchRig rig(dispatch_rig::WithPortal::Yes);
    rig.portal->add_account({"ann", "Pw-12345", R"({"user_id":"u1","username":"ann","roles":[]})"});
    auto source =
        asio::co_spawn(rig.runtime.executor(), fakes::FakeMarketSource::start(), asio::use_future).get();
    source->set_index("/index.json", R"({"entries":[{"type":"skill","name":"notes","version":"1.0.0",)"
                                     R"("skill":{"files":{"SKILL.md":"---\nname: notes\n---\n"}}}]})");

    const base::Json login = dispatch_rig::DispatchRig::parse(
        rig.request(R"({"cmd":"login","username":"ann","password":"Pw-12345"})"));
    EXPECT_EQ(login["ok"], true) << login;
    EXPECT_EQ(rig.request(R"({"cmd":"add_market_source","id":"team","url":")" + source->url("/index.json") +
                          R"("})"),
              R"({"ok":true,"data":{"ok":true,"id":"team"}})");
    EXPECT_EQ(source->request_count("/index.json"), 1u);

    asio::co_spawn(rig.runtime.executor(), rig.app->shutdown(), asio::use_future).get();
    // Ended with its application: a request that still reaches it is refused, not sent.
    auto ended = rig.app->http_clients->market_http_client();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, kClientsEndedText);
    asio::co_spawn(
        rig.runtime.executor(),
        [s = source]() -> asio::awaitable<void> {
          s->stop();
          co_return;
        },
        asio::use_future)
        .get();
  }
}

}  // namespace
}  // namespace agent::app::clients_test
