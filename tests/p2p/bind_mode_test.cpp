/*
 * Checks how p2p::discovery_settings turns a bind mode into discovery settings: whether the
 * layer's defaults apply, which relay URLs are kept, and which services are listed in what order.
 * Each test builds a mode, converts it and looks at the result, which holds either settings or an
 * error with a text.
 */
#include "p2p/bind_mode.hpp"

#include <gtest/gtest.h>

namespace {

using p2p::BindMode;
using p2p::DiscoveryKind;

TEST(DiscoverySettings, NatUsesTheLayerDefaultsAndLanNothing) {
  auto nat = p2p::discovery_settings(BindMode{BindMode::Nat{}});
  ASSERT_TRUE(nat.has_value());
  EXPECT_TRUE(nat->layer_defaults);
  auto lan = p2p::discovery_settings(BindMode{BindMode::Lan{}});
  ASSERT_TRUE(lan.has_value());
  EXPECT_FALSE(lan->layer_defaults);
  EXPECT_TRUE(lan->relay_urls.empty());
  EXPECT_TRUE(lan->services.empty());
}

TEST(DiscoverySettings, SelfHostAddsPublisherAndResolverPerPkarrUrl) {
  BindMode::SelfHost mode;
  // The list is split at commas and each piece trimmed of spaces and tabs; the blank piece in the
  // middle is skipped, not refused. Two URLs give two services each, and the DNS origin adds a
  // fifth.
  mode.pkarr_url = "  https://a.example/pkarr , ,https://b.example/pkarr\t";
  mode.dns_origin = "dns.example";
  auto s = p2p::discovery_settings(BindMode{mode});
  ASSERT_TRUE(s.has_value()) << s.error().text;
  const std::vector<p2p::DiscoveryService> expected = {
      {DiscoveryKind::PkarrPublisher, "https://a.example/pkarr"},
      {DiscoveryKind::PkarrResolver, "https://a.example/pkarr"},
      {DiscoveryKind::PkarrPublisher, "https://b.example/pkarr"},
      {DiscoveryKind::PkarrResolver, "https://b.example/pkarr"},
      {DiscoveryKind::DnsLookup, "dns.example"},
  };
  EXPECT_EQ(s->services, expected);
  EXPECT_TRUE(s->relay_urls.empty());  // an empty list: no relay servers
  EXPECT_FALSE(s->layer_defaults);
}

TEST(DiscoverySettings, SelfHostRefusesBadUrlsWithTheParsersMessage) {
  BindMode::SelfHost words;
  // One bad piece refuses the whole list, although the first is good.
  words.pkarr_url = "https://ok.example/pkarr, plain words";
  auto bad = p2p::discovery_settings(BindMode{words});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("invalid URL \"plain words\""), std::string::npos) << bad.error().text;

  BindMode::SelfHost relays;
  // This URL is valid, so the refusal below can only come from the relay list.
  relays.pkarr_url = "https://ok.example/pkarr";
  relays.relay_urls = {"https://relay.example/", " https://relay2.example/"};  // not trimmed
  auto bad_relay = p2p::discovery_settings(BindMode{relays});
  ASSERT_FALSE(bad_relay.has_value());
  EXPECT_NE(bad_relay.error().text.find("invalid URL \" https://relay2.example/\""), std::string::npos);

  relays.relay_urls = {"https://relay.example/", "https://relay2.example/"};
  auto good = p2p::discovery_settings(BindMode{relays});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->relay_urls, relays.relay_urls);
}

}  // namespace
