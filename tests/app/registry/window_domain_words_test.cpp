// The account view's domain, typed by the user instead of chosen from the catalogue: the registry's
// classification of each kind of text (a listed domain, a part of several, an incomplete word, a
// domain it does not list, a disabled one, a registry out of reach) and a log-in with a typed
// domain, invoked as the page invokes them against the fake registry and the fake home node. With
// TV_DOMAIN_WORDS_REPLIES set, the answers are recorded there for the page's test of the view.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/registry/account_core_rig.hpp"
#include "fakes/fake_registry_domains.hpp"

namespace window_domain_words_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

class WindowDomainWords : public ::testing::Test, protected registry_test::AccountCoreRig {
 protected:
  void SetUp() override {
    start_account_node();
    fakes::serve_registry_domains(*registry, {{"fake.test", node_hex},
                                              {"fake-lab.test", std::string(64, 'e')},
                                              {"fakery.test", std::string(64, 'f')},
                                              {"off.test", std::string(64, '0'), true}});
    ASSERT_TRUE(open_account_core());
  }

  void TearDown() override { close_account_core(); }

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
  replies["account_register#typed"] = registered.value;
  ASSERT_TRUE(core->call("disconnect").ok);
  const Answer login = core->call("account_login", account("fake.test", "secret-pw-1"));
  ASSERT_TRUE(login.ok) << login.error;
  EXPECT_EQ(login.value["name"], "ann@fake.test");
  replies["account_login#typed"] = login.value;
  // A new password set with the account key this device holds, for a typed domain.
  Json reset = account("fake.test", "secret-pw-2");
  reset["user"] = login.value["user"];
  const Answer renewed = core->call("account_reset", reset);
  ASSERT_TRUE(renewed.ok) << renewed.error;
  replies["account_reset#typed"] = renewed.value;

  // A registry whose catalogue holds markup in a domain, and twenty domains that match one query.
  std::vector<fakes::RegistryDomain> many = {{"<img src=x onerror=alert(1)>.test", std::string(64, 'a')}};
  for (int i = 0; i < 20; ++i) many.push_back({"many-" + std::to_string(i) + ".test", std::string(64, 'b')});
  fakes::serve_registry_domains(*registry, many);
  const Answer markup = suggest("onerror", at);
  ASSERT_TRUE(markup.ok) << markup.error;
  EXPECT_EQ(markup.value.dump(),
            R"({"ok":true,"items":[{"domain":"<img src=x onerror=alert(1)>.test"}],"status":"list"})");
  replies["account_suggest#markup"] = markup.value;
  const Answer twenty = suggest("many-", at);
  ASSERT_TRUE(twenty.ok) << twenty.error;
  ASSERT_EQ(twenty.value["items"].size(), 8u) << twenty.value.dump();
  EXPECT_EQ(twenty.value["items"][7]["domain"], "many-7.test");
  replies["account_suggest#twenty"] = twenty.value;

  if (const char* file = std::getenv("TV_DOMAIN_WORDS_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << replies.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  std::cerr << replies.dump(1) << "\n";
}

// The request targets the registry was sent since `from` requests.
std::vector<std::string> targets_since(const fakes::FakeHttpsServer& server, std::size_t from) {
  std::vector<std::string> out;
  const auto seen = server.requests();
  for (std::size_t i = from; i < seen.size(); ++i) {
    const std::string& head = seen[i].bytes;
    const auto begin = head.find(' ') + 1;
    out.push_back(head.substr(begin, head.find(' ', begin) - begin));
  }
  return out;
}

// The value after `prefix` in `target` when it is one percent-encoded query value (nothing but
// unreserved characters and %XX), decoded; none otherwise.
std::optional<std::string> one_value(const std::string& target, const std::string& prefix) {
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string out;
  for (std::size_t i = prefix.size(); i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == '%' && i + 2 < target.size() &&
               std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Whatever is typed as a domain reaches the registry as one query value of the catalogue's and the
// resolve's path, trimmed and lower-cased: no text changes the request's path or adds a query key.
// A log-in with a text that is no domain is refused before any request.
TEST_F(WindowDomainWords, TypedTextReachesTheRegistryAsOneQueryValue) {
  const std::string at = registry->base_url();
  const std::string long_text = std::string(2000, 'a') + ".test";
  const struct {
    std::string typed;
    std::string q;  // as the registry is asked
    std::string status;
  } cases[] = {
      {" FAKE.test\t", "fake.test", "exact"},
      {"ann@fake.test", "ann@fake.test", "unknown"},
      {"https://x.y/", "https://x.y/", "unknown"},
      {"x.y:443", "x.y:443", "unknown"},
      {"../", "../", "unknown"},
      {"../../api/resolve?domain=fake.test#", "../../api/resolve?domain=fake.test#", "unknown"},
      {"a b.test&q=fake", "a b.test&q=fake", "unknown"},
      {"ДОМЕН.Тест", "домен.тест", "unknown"},
      {"%2e%2e%2f", "%2e%2e%2f", "partial"},
      {long_text, long_text, "unknown"},
  };
  for (const auto& c : cases) {
    const std::size_t from = registry->requests().size();
    const Answer got = suggest(c.typed, at);
    ASSERT_TRUE(got.ok) << c.typed.substr(0, 40) << ": " << got.error;
    EXPECT_EQ(got.value["status"], c.status)
        << c.typed.substr(0, 40) << ": " << got.value.dump().substr(0, 200);
    const auto sent = targets_since(*registry, from);
    ASSERT_FALSE(sent.empty()) << c.typed.substr(0, 40);
    for (const auto& target : sent) {
      const auto value = one_value(target, "/api/catalog?q=").has_value()
                             ? one_value(target, "/api/catalog?q=")
                             : one_value(target, "/api/resolve?domain=");
      ASSERT_TRUE(value.has_value()) << target.substr(0, 200);
      EXPECT_EQ(*value, c.q) << target.substr(0, 200);
    }
  }

  // A log-in, a registration and a reset with a typed text that is no domain: refused by their
  // check, the registry never asked.
  for (const std::string& domain :
       std::vector<std::string>{"https://x.y/", "x.y:443", "../", "ann@fake.test", "ДОМЕН.тест", long_text}) {
    for (const char* command : {"account_login", "account_register", "account_reset"}) {
      const std::size_t from = registry->requests().size();
      const Answer got = core->call(command, account(domain, "secret-pw-1"));
      EXPECT_FALSE(got.ok) << command << " " << domain.substr(0, 40);
      EXPECT_EQ(got.error, "用户名或域名不合法") << command << " " << domain.substr(0, 40);
      EXPECT_TRUE(targets_since(*registry, from).empty()) << command << " " << domain.substr(0, 40);
    }
  }
}

}  // namespace window_domain_words_test
