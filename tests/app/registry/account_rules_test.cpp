// The account address rule, the registry's texts and addresses, and the client options.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/registry/account_rules.hpp"
#include "app/registry/registry_http.hpp"
#include "app/registry/registry_settings.hpp"

namespace account_rules_test {

using namespace app::registry;

// Both parts are trimmed and lower-cased before characters and length are checked. KELVIN SIGN
// passes because it folds to ASCII "k"; U+0130 folds to "i" plus a combining mark, and the mark is
// refused.
TEST(AccountAddressRule, LowerCasesFullyBeforeChecking) {
  struct Case {
    std::string local;
    std::string domain;
    bool ok;
    std::string want_local;
    std::string want_domain;
  };
  // Lengths sit on both sides of the limits: 63 and 253 pass, 64 and 254 fail. Trimming also
  // removes the ideographic space U+3000. An underscore is allowed in the local part but not in
  // the domain, and the placing of dots is not judged, so "a..b-" passes.
  const Case cases[] = {
      {" Ann.B_c-1 ", "\u3000Example.ORG ", true, "ann.b_c-1", "example.org"},
      {"\u212Aim", "x", true, "kim", "x"},  // KELVIN SIGN folds to "k"
      {"r\u00e9mi", "x", false, "", ""},
      {"\u0130x", "x", false, "", ""},  // "i" with a combining dot
      {std::string(63, 'a'), std::string(253, 'b'), true, std::string(63, 'a'), std::string(253, 'b')},
      {std::string(64, 'a'), "x", false, "", ""},
      {"a", std::string(254, 'b'), false, "", ""},
      {"   ", "x", false, "", ""},
      {"a+b", "x", false, "", ""},
      {"a", "a..b-", true, "a", "a..b-"},
      {"a", "a b", false, "", ""},
      {"a", "a_b", false, "", ""},
      {"a@b", "x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto address = validate_account_address(c.local, c.domain);
    ASSERT_EQ(address.has_value(), c.ok) << c.local << " @ " << c.domain;
    // A refused case holds no value, so it must leave before address->local is read.
    if (!c.ok) {
      EXPECT_EQ(address.error().message, "用户名或域名不合法");
      continue;
    }
    EXPECT_EQ(address->local, c.want_local);
    EXPECT_EQ(address->domain, c.want_domain);
  }
  // Characters are counted, not bytes: these seven take 21 bytes in UTF-8.
  EXPECT_EQ(password_chars("密码密码密码密"), 7u);
  EXPECT_EQ(password_chars("abcdefg "), 8u);
}

TEST(RegistryTexts, MapsTheThreeRegistryErrors) {
  EXPECT_EQ(registry_error_message("错误：域名未登记"), "这个域名还没有在注册中心登记，不能用来注册或登录。");
  EXPECT_EQ(registry_error_message("域名已停用!"), "这个域名已停用。");
  EXPECT_EQ(registry_error_message("domain_not_owned"), "域名已登记，Home Node 尚未同步，请稍后再试。");
  // Matching is case-sensitive, and a text that matches nothing comes back unchanged.
  EXPECT_EQ(registry_error_message("Domain_Not_Owned"), "Domain_Not_Owned");
  EXPECT_EQ(registry_error_message("bad_password"), "bad_password");
}

TEST(RegistryAddresses, NormalisesTheBaseAndEncodesQueries) {
  ::unsetenv("TILVARON_REGISTRY_URL");
  const std::string builtin = default_registry_url();
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_EQ(registry_base_url("  https://r.example//  "), "https://r.example");
  EXPECT_EQ(registry_base_url(""), builtin);
  // Dropping the slash leaves nothing, which falls back to the default as an empty text does.
  EXPECT_EQ(registry_base_url("/"), builtin);
  ::setenv("TILVARON_REGISTRY_URL", "https://localhost:1", 1);
  EXPECT_EQ(registry_base_url(" "), "https://localhost:1");
  ::unsetenv("TILVARON_REGISTRY_URL");
  // Encoding works on UTF-8 bytes, so "é" becomes two escapes, and a space becomes %20 rather than
  // "+".
  EXPECT_EQ(percent_encode_component("a b/é~-._Z"), "a%20b%2F%C3%A9~-._Z");
}

TEST(SelfHostOptions, FillsTheDefaultEndpoints) {
  // Blank relay entries are dropped first; the default relay is used because the list is then
  // empty.
  auto defaults = selfhost_client_options({"", "  "}, std::string("  "), std::string(" "));
  EXPECT_EQ(defaults.mode, "selfhost");
  EXPECT_EQ(defaults.relay_urls, std::vector<std::string>{default_relay_url()});
  EXPECT_TRUE(default_relay_url().ends_with(":8443"));
  EXPECT_EQ(defaults.pkarr_url, default_pkarr_url());
  EXPECT_TRUE(default_pkarr_url().ends_with(":8444/pkarr"));
  // The DNS origin has no default, so a blank one becomes no value.
  EXPECT_EQ(defaults.dns_origin, std::nullopt);
  auto given = selfhost_client_options({" https://a ", "", "https://b"}, std::string(" http://p/pkarr "),
                                       std::string(" d.example "));
  EXPECT_EQ(given.relay_urls, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(given.pkarr_url, "http://p/pkarr");
  EXPECT_EQ(given.dns_origin, "d.example");
}

}  // namespace account_rules_test
