// The account view's domain, typed by the user instead of chosen from the catalogue: the registry's
// classification of each kind of text (a listed domain, a part of several, an incomplete word, a
// domain it does not list, a disabled one, a registry out of reach) and a log-in with a typed
// domain, invoked as the page invokes them against the fake registry and the fake home node. With
// TV_DOMAIN_WORDS_REPLIES set, the answers are recorded there for the page's test of the view.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/registry/account_node_rig.hpp"
#include "fakes/fake_registry_domains.hpp"

namespace window_domain_words_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class WindowDomainWords : public ::testing::Test, protected registry_test::AccountNodeRig {
 protected:
  void SetUp() override {
    start_account_node();
    fakes::serve_registry_domains(*registry, {{"fake.test", node_hex},
                                              {"fake-lab.test", std::string(64, 'e')},
                                              {"fakery.test", std::string(64, 'f')},
                                              {"off.test", std::string(64, '0'), true}});
    core = std::make_unique<ipc_test::AppCore>(runtime);
    ASSERT_TRUE(app::ipc::register_account_commands(core->dispatcher(), core->services(),
                                                    runtime.blocking_executor()));
  }

  void TearDown() override {
    if (core) (void)core->call("disconnect");
    stop_account_node();
  }

  Answer suggest(const std::string& q, const std::string& at) {
    return core->call("account_suggest", {{"q", q}, {"registry", at}});
  }

  Json account(const std::string& domain, const std::string& password) const {
    return Json{{"local", "ann"},
                {"domain", domain},
                {"password", password},
                {"user", ""},
                {"nickname", ""},
                {"registry", registry->base_url() + "/"},
                {"relayUrls", Json::array()},
                {"pkarrUrl", records->base_url()},
                {"dnsOrigin", nullptr}};
  }

  std::unique_ptr<ipc_test::AppCore> core;
};

// A loopback address where nothing listens: a port just bound and let go.
std::string refusing_registry() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "https://127.0.0.1:" + std::to_string(port);
}

TEST_F(WindowDomainWords, TheClassificationsTheAccountViewShows) {
  Json replies = Json::object();
  const std::string at = registry->base_url();

  const Answer listed = core->call("account_domains", {{"registry", at}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.dump(),
            R"({"items":[{"domain":"fake.test"},{"domain":"fake-lab.test"},{"domain":"fakery.test"}]})");
  replies["account_domains#listed"] = listed.value;

  const std::string nowhere = refusing_registry();
  const Answer unlisted = core->call("account_domains", {{"registry", nowhere}});
  ASSERT_FALSE(unlisted.ok);
  replies["account_domains#unreachable"] = unlisted.error;

  // Each kind of typed text with the status the registry's answers give it.
  const struct {
    const char* key;
    const char* q;
    const char* status;
  } kinds[] = {
      {"exact", " Fake.Test ", "exact"},    {"list", "fake", "list"},
      {"partial", "fakx", "partial"},       {"unknown", "nope.test", "unknown"},
      {"disabled", "off.test", "disabled"},
  };
  for (const auto& kind : kinds) {
    const Answer got = suggest(kind.q, at);
    ASSERT_TRUE(got.ok) << kind.key << ": " << got.error;
    EXPECT_EQ(got.value["status"], kind.status) << kind.key << ": " << got.value.dump();
    replies[std::string("account_suggest#") + kind.key] = got.value;
  }
  EXPECT_EQ(replies["account_suggest#list"]["items"].dump(),
            R"([{"domain":"fake.test"},{"domain":"fake-lab.test"},{"domain":"fakery.test"}])");

  // Neither the catalogue nor the resolve reached: the command fails with the resolve's cause.
  const Answer unreached = suggest("fake.test", nowhere);
  ASSERT_FALSE(unreached.ok);
  EXPECT_FALSE(unreached.error.empty());
  replies["account_suggest#unreachable"] = unreached.error;

  // A log-in to an account of a typed domain.
  const Answer registered = core->call("account_register", account("fake.test", "secret-pw-1"));
  ASSERT_TRUE(registered.ok) << registered.error;
  ASSERT_TRUE(core->call("disconnect").ok);
  const Answer login = core->call("account_login", account("fake.test", "secret-pw-1"));
  ASSERT_TRUE(login.ok) << login.error;
  EXPECT_EQ(login.value["name"], "ann@fake.test");
  replies["account_login#typed"] = login.value;

  if (const char* file = std::getenv("TV_DOMAIN_WORDS_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << replies.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  std::cerr << replies.dump(1) << "\n";
}

}  // namespace window_domain_words_test
