// The gateway's configuration, seed and key, and its admission rules: the grant check and the
// daily token budget.
#include "gateway/gateway_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "gateway/gateway_policy.hpp"
#include "mesh/signed_payload.hpp"
#include "p2p/loopback_harness.hpp"
#include "p2p/node_address.hpp"
#include "support/temp_dir.hpp"

namespace gateway_config_test {

// Has the length and digits of a bare node id but carries no address, so the nat mode takes it and
// the lan mode refuses it.
const std::string kNodeId(64, 'a');

// A complete configuration with `extra` lines at the top level and `policy` lines in [policy].
std::string config_text(const std::string& home, const std::string& mode, const std::string& extra = {},
                        const std::string& backend = "models = [\"m1\", \"m2\"]\n",
                        const std::string& policy = {}) {
  // The order matters in TOML: a key belongs to the last table header above it, so `extra` must
  // stand before [[backends]] and `policy` after [policy]. `home` goes between the quotes as it
  // is, so the caller escapes it.
  return "home_node = \"" + home + "\"\ndisplay_name = \"Alpha\"\nseed_file = \"/run/seed.hex\"\nmode = \"" +
         mode + "\"\n" + extra +
         "bio = \"b\"\nstatus_text = \"s\"\nlocale = \"zh-CN\"\nmetering = \"request\"\nbilling = \"free\"\n"
         "price_label = \"0\"\n\n[[backends]]\nid = \"main\"\nprovider = \"openai\"\nbase_url = "
         "\"http://127.0.0.1:1/v1\"\nkey_env = \"VX_LLM_KEY_TEST\"\n" +
         backend + "\n[policy]\nrequire_grant = true\n" + policy;
}

TEST(GatewayConfig, ReadsWhatTheApplicationWrites) {
  const std::string address =
      p2p::node_address_to_json(*p2p::node_address_from_id(p2p_test::test_key(3).public_key()));
  std::string escaped;
  // The address is JSON and full of quotes, so {"id" has to be written as {\"id\" inside a TOML
  // string. The parser undoes this, and home_node must then equal the unescaped text.
  for (char c : address) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // Mixes normal values with ones the parser adjusts: a blank relay entry, a blank pkarr and a
  // limit of zero.
  auto config = gateway::parse_gateway_config(
      config_text(escaped, "nat",
                  "relay = [\"https://r1/\", \" \"]\npkarr = \" \"\ndns_origin = \"dns.example\"\n"
                  "avatar_url = \"b3:x\"\navatar_file = \"/run/avatar.uri\"\n",
                  "models = [\"m1\", \"m2\"]\n", "max_concurrent = 0\ndaily_token_budget = 2000000\n"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->home_node, address);
  EXPECT_EQ(config->display_name, "Alpha");
  EXPECT_EQ(config->seed_file, "/run/seed.hex");
  // The entry holding one space is dropped, not kept as an endpoint.
  EXPECT_EQ(config->relay, (std::vector<std::string>{"https://r1/"}));
  EXPECT_FALSE(config->pkarr);
  EXPECT_EQ(config->dns_origin, "dns.example");
  EXPECT_EQ(config->avatar_file, "/run/avatar.uri");
  EXPECT_EQ(config->price_label, "0");
  EXPECT_EQ(config->backend.provider, "openai");
  EXPECT_EQ(config->backend.key_env, "VX_LLM_KEY_TEST");
  EXPECT_EQ(config->backend.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(config->policy.require_grant);
  // The configured 0 is raised to 1, so at least one call can be served.
  EXPECT_EQ(config->policy.max_concurrent, 1u);
  EXPECT_EQ(config->policy.daily_token_budget, 2000000u);
  EXPECT_EQ(config->node_service().node, address);
  EXPECT_EQ(config->node_service().mode, "nat");

  // A bare node id does outside the lan mode.
  EXPECT_TRUE(gateway::parse_gateway_config(config_text(kNodeId, "nat")));
}

TEST(GatewayConfig, RefusesWhatCannotServe) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Where the expected text stops after "gateway.toml: ", the rest is left open. The `bio = 5` row
  // fails because the base text sets bio a second time, which TOML forbids. The kNodeId rows start
  // from an id that the nat mode accepts, so it is the other changed value that is refused.
  const Case cases[] = {
      {"home_node = ", "gateway.toml: "},
      {config_text("", "nat"), "gateway.toml: `home_node` is missing"},
      {config_text("{\\\"id\\\":\\\"ab\\\"}", "nat"),
       "gateway.toml: `home_node` is neither a node address nor a node id"},
      {config_text("not a node", "nat"), "gateway.toml: `home_node` is neither a node address nor a node id"},
      {config_text(kNodeId, "lan"),
       "gateway.toml: `home_node` must be a node address (JSON) in the lan mode"},
      {config_text(kNodeId, "selfhost"), "selfhost 模式需要填写 pkarr 端点"},
      {config_text(kNodeId, "nat", "bio = 5\n"), "gateway.toml: "},
      {config_text(kNodeId, "nat", "relay = \"r\"\n"), "gateway.toml: `relay` must be an array of strings"},
      {config_text(kNodeId, "nat", {}, "models = []\n"), "gateway.toml: `backends.models` names no model"},
      {config_text(kNodeId, "nat", {}, "models = [1]\n"),
       "gateway.toml: `backends.models` must be an array of strings"},
      {config_text(kNodeId, "nat", {}, "models = [\"m\"]\n", "max_concurrent = \"2\"\n"),
       "gateway.toml: `policy.max_concurrent` must be an integer"},
      {config_text(kNodeId, "nat", {}, "models = [\"m\"]\n", "daily_token_budget = -1\n"),
       "gateway.toml: `policy.daily_token_budget` is negative"},
      {"home_node = \"" + kNodeId + "\"\nseed_file = \"s\"\n",
       "gateway.toml: one [[backends]] entry is needed"},
  };
  for (const Case& c : cases) {
    auto config = gateway::parse_gateway_config(c.text);
    // Must stop the test here, since error() below may be read only from a failed result.
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().message.starts_with(c.error)) << config.error().message;
  }
}

TEST(GatewayConfig, SeedAndKey) {
  test_support::TempDir dir;
  // Rewrites the same path each time. The temporary stream closes at the end of its statement, so
  // the text is on disk before the path is returned.
  const auto write = [&](const std::string& text) {
    std::ofstream(dir.path() / "seed.hex", std::ios::binary | std::ios::trunc) << text;
    return dir.path() / "seed.hex";
  };
  const std::string hex = base::hex_encode(p2p_test::test_key(5).seed().view());
  // The space before and the newline after the digits must be ignored.
  auto seed = gateway::load_gateway_seed(write(" " + hex + "\n"));
  ASSERT_TRUE(seed) << seed.error().message;
  EXPECT_EQ(base::hex_encode(seed->view()), hex);
  // In turn: 63 digits, 65 digits, the right length in characters that are not hex, and an empty
  // file.
  for (const std::string& bad : {hex.substr(1), hex + "0", std::string(64, 'g'), std::string()})
    EXPECT_FALSE(gateway::load_gateway_seed(write(bad))) << bad;
  EXPECT_FALSE(gateway::load_gateway_seed(dir.path() / "missing.hex"));

  ::unsetenv("VX_LLM_KEY_TEST");
  EXPECT_EQ(gateway::load_upstream_key("VX_LLM_KEY_TEST").error().message,
            "the upstream key variable VX_LLM_KEY_TEST is not set");
  ::setenv("VX_LLM_KEY_TEST", "", 1);
  // A variable that is set but empty is refused like one that is not set.
  EXPECT_FALSE(gateway::load_upstream_key("VX_LLM_KEY_TEST"));
  ::setenv("VX_LLM_KEY_TEST", "sk-1", 1);
  EXPECT_EQ(gateway::load_upstream_key("VX_LLM_KEY_TEST"), "sk-1");
  ::unsetenv("VX_LLM_KEY_TEST");
}

TEST(GatewayPolicy, GrantTable) {
  const auto model = p2p_test::test_key(11);
  const auto caller = p2p_test::test_key(12).public_key();
  const auto other = p2p_test::test_key(13);
  const std::uint64_t now = 1'800'000'000;
  // The defaults describe a grant that is admitted, so each refused row changes one thing and its
  // text can be traced to that. An `expires` of 0 means no expiry.
  const auto grant = [&](const crypto::Ed25519KeyPair& issuer, const p2p::NodeId& audience,
                         std::uint64_t expires, std::string_view action = "model.infer",
                         std::string_view resource = "model.llm") {
    return mesh::issue_grant(issuer, audience, action, resource, expires, {});
  };
  // Signed with expiry 0 and changed afterwards. The new time still lies ahead, so the refusal
  // comes from the signature and not from the expiry check.
  mesh::Grant tampered = grant(model, caller, 0);
  tampered.set_expires(now + 100);
  struct Case {
    const char* name;
    std::optional<mesh::Grant> grant;
    // Empty means the grant is admitted.
    std::optional<std::string_view> refusal;
  };
  // The "later" and "expired" rows fix the boundary: a grant with expires == now has already
  // expired, one with now + 1 still holds.
  const Case cases[] = {
      {"none", std::nullopt, gateway::kGrantRequiredText},
      {"no expiry", grant(model, caller, 0), std::nullopt},
      {"later", grant(model, caller, now + 1), std::nullopt},
      {"expired", grant(model, caller, now), gateway::kGrantExpiredText},
      {"other audience", grant(model, other.public_key(), 0), gateway::kGrantAudienceText},
      {"other issuer", grant(other, caller, 0), gateway::kGrantInvalidText},
      {"other action", grant(model, caller, 0, "model.list"), gateway::kGrantInvalidText},
      {"other resource", grant(model, caller, 0, "model.infer", "person"), gateway::kGrantInvalidText},
      {"bad signature", tampered, gateway::kGrantInvalidText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway::grant_refusal(c.grant ? &*c.grant : nullptr, model.public_key(), caller, now),
              c.refusal)
        << c.name;
  }
}

TEST(GatewayPolicy, DailyBudgetCountsPerUtcDay) {
  // One day in milliseconds: 24 * 60 * 60 * 1000.
  constexpr std::int64_t kDay = 86'400'000;
  gateway::TokenBudget budget(10);
  EXPECT_FALSE(budget.exhausted(3 * kDay));
  // 9 of 10 tokens leave the budget open.
  budget.spend(9, 3 * kDay + 5);
  EXPECT_FALSE(budget.exhausted(3 * kDay + 6));
  // 9 + 3 = 12 passes the limit of 10. The spend is still recorded, and from then on the budget
  // counts as exhausted.
  budget.spend(3, 3 * kDay + 7);
  // The last millisecond of day 3 is still exhausted; the next one opens day 4 with a fresh count.
  EXPECT_TRUE(budget.exhausted(4 * kDay - 1));
  EXPECT_FALSE(budget.exhausted(4 * kDay));
  // A budget of 0 means no limit, not that nothing may be spent.
  gateway::TokenBudget unlimited(0);
  unlimited.spend(1'000'000, 0);
  EXPECT_FALSE(unlimited.exhausted(0));
}

}  // namespace gateway_config_test
