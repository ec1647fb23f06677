// llm_model_issue_grant: grants signed by the served model's own identity.
#include "app/llm/model_grant.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/llm/model_secrets.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/signed_payload.hpp"
#include "share_rig.hpp"

namespace model_grant_test {

using share_test::Answer;
using share_test::Json;

// Adds nothing to the shared fixture beyond a suite name of its own; create_model, call, core and
// vault_key are all inherited from ShareTest.
class ModelGrantTest : public share_test::ShareTest {};

TEST_F(ModelGrantTest, GrantVerifiesUnderTheModelsOwnKey) {
  const Json model = create_model({}, "");
  const std::string id = model["localId"];
  const std::string audience_hex(64, 'a');
  // Clock readings in whole seconds on both sides of the call bracket the moment of issue, so the
  // expiry checks below hold even if a second ticks over in between.
  const std::uint64_t before = app::state::now_ms() / 1000;
  // The audience goes in padded and in upper case; the answer and the grant itself must both carry
  // it trimmed and in lower case.
  const Answer issued =
      call("llm_model_issue_grant",
           {{"localId", id}, {"audience", "  " + std::string(64, 'A') + "\n"}, {"days", 7}});
  const std::uint64_t after = app::state::now_ms() / 1000;
  ASSERT_TRUE(issued.ok) << issued.error;
  const Json& v = issued.value;
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  // The vector comparison also fixes the key order. It is not alphabetical, so it holds only while
  // Json iterates in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"grantB64", "issuer", "audience", "action", "resource", "expires",
                                            "displayName"}));
  EXPECT_EQ(v["issuer"], model["entityId"]);
  EXPECT_EQ(v["audience"], audience_hex);
  EXPECT_EQ(v["action"], "model.infer");
  EXPECT_EQ(v["resource"], "model.llm");
  EXPECT_EQ(v["displayName"], "Alpha");
  const std::uint64_t expires = v["expires"];
  EXPECT_GE(expires, before + 7 * 86400);
  EXPECT_LE(expires, after + 7 * 86400);

  auto bytes = base::base64_decode(std::string(v["grantB64"]));
  ASSERT_TRUE(bytes);
  mesh::Grant grant;
  ASSERT_TRUE(grant.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  // The verifying key is derived from the sealed seed on disk, not taken from the grant, so a
  // grant signed by another key fails even if its issuer field looks right.
  auto seed = app::llm::load_model_seed(core->models_dir(), vault_key, id);
  ASSERT_TRUE(seed);
  const auto issuer = crypto::Ed25519KeyPair::from_seed(seed->view()).public_key();
  EXPECT_EQ(base::hex_encode(base::as_bytes(grant.issuer())), model["entityId"]);
  EXPECT_EQ(base::hex_encode(base::as_bytes(grant.audience())), audience_hex);
  EXPECT_EQ(grant.expires(), expires);
  EXPECT_TRUE(grant.proof().empty());
  auto signature = mesh::signature_from_bytes(base::as_bytes(grant.signature()));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519_verify(issuer, mesh::grant_signing_bytes(grant), *signature));

  // Zero and negative day counts both mean no expiry, which is written as 0 and not as a time in
  // the past.
  for (const int days : {0, -3}) {
    const Answer forever =
        call("llm_model_issue_grant", {{"localId", id}, {"audience", audience_hex}, {"days", days}});
    ASSERT_TRUE(forever.ok) << forever.error;
    EXPECT_EQ(forever.value["expires"], 0);
    auto raw = base::base64_decode(std::string(forever.value["grantB64"]));
    mesh::Grant g;
    ASSERT_TRUE(g.ParseFromArray(raw->data(), static_cast<int>(raw->size())));
    // Parsing and serialising again must give the same length, so a field encoded in a longer way
    // than the protobuf library writes it would show up here.
    EXPECT_EQ(g.SerializeAsString().size(), raw->size());
    EXPECT_EQ(g.expires(), 0u);
  }
}

TEST_F(ModelGrantTest, ExpiryArithmeticSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(app::llm::grant_expiry(1000, 1), 1000u + 86400u);
  EXPECT_EQ(app::llm::grant_expiry(1000, 0), 0u);
  EXPECT_EQ(app::llm::grant_expiry(1000, -1), 0u);
  EXPECT_EQ(app::llm::grant_expiry(1000, std::numeric_limits<std::int64_t>::max()), kMax);
  // One day added to kMax - 10 would wrap round to 86389, a moment long past; the result has to
  // stop at kMax instead. The line above covers overflow in the multiplication by 86400.
  EXPECT_EQ(app::llm::grant_expiry(kMax - 10, 1), kMax);
}

// Several inputs here are wrong in two ways at once, and the message shows which check ran first.
// The order that results is: locked vault, id form, stored record, seed, audience length, audience
// digits.
TEST_F(ModelGrantTest, ErrorsComeInTheirOrder) {
  const Json model = create_model({}, "");
  const std::string id = model["localId"];
  const std::string good(64, 'b');
  struct Case {
    std::string local_id;
    std::string audience;
    std::string error;
  };
  const Case cases[] = {
      {"../" + id, good, "非法模型 ID"},
      {"0123456789abcdef0123456789abcdef", "x", "No such file or directory (os error 2)"},
      {id, std::string(63, 'b'), "需要 64 位十六进制的公钥/EntityId"},
      {id, std::string(65, 'b'), "需要 64 位十六进制的公钥/EntityId"},
      {id, std::string(63, 'b') + "g", "非法十六进制"},
  };
  for (const Case& c : cases) {
    const Answer a =
        call("llm_model_issue_grant", {{"localId", c.local_id}, {"audience", c.audience}, {"days", 1}});
    EXPECT_EQ(a.error, c.error) << c.local_id << " " << c.audience;
  }
  // Removed only after the table, whose audience rows need the seed present to get that far. The
  // audience "x" is bad too, yet the missing seed is reported.
  std::filesystem::remove(core->models_dir() / (id + ".seed.enc"));
  EXPECT_EQ(call("llm_model_issue_grant", {{"localId", id}, {"audience", "x"}, {"days", 1}}).error,
            "模型身份种子缺失");
  // Has to come last, since a locked vault hides every other error, here a malformed id and a bad
  // audience.
  core->state.vault_key.clear();
  EXPECT_EQ(call("llm_model_issue_grant", {{"localId", "nothing"}, {"audience", "x"}, {"days", 1}}).error,
            "未解锁，请先输入主口令");
}

}  // namespace model_grant_test
