// The Nat mode's relay and discovery services as the product's settings give them.
#include <gtest/gtest.h>

#include "app/connection/nat_settings.hpp"

namespace {

// Checks how three setting strings become the relay list, the pkarr list and the optional DNS
// origin. The first test passes the strings straight to nat_defaults_from; the second goes through
// nat_defaults_setting, which also looks at the process environment.
TEST(NatSettings, ListsSplitAtCommasAndBlankEntriesAreSkipped) {
  struct Case {
    const char* relays;
    const char* pkarr;
    const char* origin;
    std::vector<std::string> want_relays;
    std::vector<std::string> want_pkarr;
    std::optional<std::string> want_origin;
  };
  // Blanks around an entry are trimmed and entries left empty are dropped, so the second row's
  // relay list of three parts gives two URLs. A blank origin becomes nullopt, not an empty string.
  const Case cases[] = {
      {"", "", "", {}, {}, std::nullopt},
      {" https://r1.example:8443 , ,https://r2.example ",
       "http://127.0.0.1:5/pkarr",
       "  ",
       {"https://r1.example:8443", "https://r2.example"},
       {"http://127.0.0.1:5/pkarr"},
       std::nullopt},
      {",", " a , b ", " nodes.example ", {}, {"a", "b"}, "nodes.example"},
  };
  for (const auto& c : cases) {
    const auto got = app::connection::nat_defaults_from(c.relays, c.pkarr, c.origin);
    EXPECT_EQ(got.relay_urls, c.want_relays) << c.relays;
    EXPECT_EQ(got.pkarr_urls, c.want_pkarr) << c.pkarr;
    EXPECT_EQ(got.dns_origin, c.want_origin) << c.origin;
  }
}

// The variables are cleared first, so values from the shell that runs the tests cannot pass for
// built-in ones.
TEST(NatSettings, NothingIsBuiltInAndTheEnvironmentTakesThePlaceOfTheBuild) {
  ::unsetenv("TILVARON_NAT_RELAY_URLS");
  ::unsetenv("TILVARON_NAT_PKARR_URLS");
  ::unsetenv("TILVARON_NAT_DNS_ORIGIN");
  const auto built_in = app::connection::nat_defaults_setting();
  EXPECT_TRUE(built_in.relay_urls.empty());
  EXPECT_TRUE(built_in.pkarr_urls.empty());
  EXPECT_FALSE(built_in.dns_origin.has_value());
  ::setenv("TILVARON_NAT_RELAY_URLS", "https://127.0.0.1:9/relay", 1);
  ::setenv("TILVARON_NAT_PKARR_URLS", "http://127.0.0.1:8/pkarr", 1);
  // The second call sees variables set after the first, so the environment must be read on each
  // call and not cached.
  const auto from_env = app::connection::nat_defaults_setting();
  EXPECT_EQ(from_env.relay_urls, std::vector<std::string>{"https://127.0.0.1:9/relay"});
  EXPECT_EQ(from_env.pkarr_urls, std::vector<std::string>{"http://127.0.0.1:8/pkarr"});
  ::unsetenv("TILVARON_NAT_RELAY_URLS");
  ::unsetenv("TILVARON_NAT_PKARR_URLS");
}

}  // namespace
