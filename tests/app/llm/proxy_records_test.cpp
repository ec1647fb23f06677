// The proxy records, the grant text decoder and the saved-grant store.
#include "app/llm/proxy_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/signed_payload.hpp"
#include "support/temp_dir.hpp"

namespace proxy_records_test {

using Json = nlohmann::ordered_json;

// Issuer and audience are one key, made from a fixed seed, so the tests need no key from outside.
// A test that compares bytes calls this once and keeps the result, so both sides of the comparison
// come from the same grant.
std::string grant_bytes() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(8);
  const auto issuer = crypto::Ed25519KeyPair::from_seed(seed);
  return mesh::issue_grant(issuer, issuer.public_key(), "model.infer", "model.llm", 0, {})
      .SerializeAsString();
}

// The decoder's answer has three states, which is why the value is tested twice: an error on the
// outside, success holding no grant for blank text, or success holding a grant.
TEST(ProxyRecords, GrantTextForms) {
  const std::string bytes = grant_bytes();
  const std::string standard = base::base64_encode(base::as_bytes(bytes));
  std::string url_safe = base::base64url_encode(base::as_bytes(bytes));
  struct Case {
    std::string text;
    const char* outcome;  // "none", "grant" or the start of the error
  };
  // The ideographic space U+3000 counts as blank, like ASCII whitespace. The last case gets past
  // Base64: three 0xff bytes encode to "////", which needs no padding, but as protobuf they are a
  // tag whose continuation bits never end, so the failure comes from the second stage.
  const Case cases[] = {
      {"", "none"},
      {" \n\u3000", "none"},
      {standard, "grant"},
      {" " + standard + "\n", "grant"},
      {url_safe, "grant"},
      {url_safe + "=", "grant base64: "},
      {"+/8", "grant base64: "},  // standard alphabet without its padding
      {"not base64", "grant base64: "},
      {base::base64_encode(base::as_bytes(std::string("\xff\xff\xff"))), "grant decode: "},
  };
  for (const Case& c : cases) {
    auto decoded = app::llm::decode_grant_text(c.text);
    if (std::string(c.outcome) == "none") {
      ASSERT_TRUE(decoded.has_value()) << c.text;
      EXPECT_FALSE(decoded->has_value()) << c.text;
    } else if (std::string(c.outcome) == "grant") {
      // ASSERT leaves the test at once, so the dereferences below are not reached on an error.
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message;
      ASSERT_TRUE(decoded->has_value());
      // Serializing the decoded grant again must give the original bytes, whichever alphabet
      // carried them.
      EXPECT_EQ((*decoded)->SerializeAsString(), bytes);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_TRUE(decoded.error().message.starts_with(c.outcome)) << decoded.error().message;
    }
  }
}

TEST(ProxyRecords, SavedGrantsAndTheSetting) {
  test_support::TempDir dir;
  // The lambda holds a reference to dir, so it may be used only while dir lives. The return type
  // is spelled out because the body yields a plain path.
  const app::llm::DataDirFn data_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path(); };
  // The key becomes the file's name, "<key>.grant" in llm_grants.
  const std::string key(64, 'a');
  EXPECT_FALSE(app::llm::load_saved_grant(data_dir, key).has_value());
  // Saved with a leading space and in the URL-safe alphabet, to show that the store takes the same
  // forms as the decoder.
  ASSERT_TRUE(
      app::llm::save_grant(data_dir, key, " " + base::base64url_encode(base::as_bytes(grant_bytes()))));
  EXPECT_TRUE(app::llm::load_saved_grant(data_dir, key).has_value());
  // A file that no longer decodes loads as no grant.
  std::ofstream(dir.path() / "llm_grants" / (key + ".grant")) << "%%%";
  EXPECT_FALSE(app::llm::load_saved_grant(data_dir, key).has_value());

  // No settings file exists yet, which gives the shipped token too.
  EXPECT_EQ(app::llm::default_local_token(data_dir), "kz-dummy-entry");
  // In turn: JSON cut off, a token of the wrong type, and a token that is blank once trimmed.
  for (const char* settings : {"{", R"({"defaultLocalToken":7})", R"({"defaultLocalToken":"  "})"}) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the next line reads it.
    std::ofstream(dir.path() / "llm_proxy_settings.json") << settings;
    EXPECT_EQ(app::llm::default_local_token(data_dir), "kz-dummy-entry") << settings;
  }
}

// The settings file is the user's to edit: whatever it holds, the proxies fall back to the shipped
// token rather than fail, and a document nested past the reader's budget is refused, not followed.
TEST(ProxySettingsFile, OutsideTextFallsBackToTheShippedToken) {
  test_support::TempDir dir;
  const app::llm::DataDirFn data_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path(); };
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  // The usable token stands before the deep nesting, so getting the shipped one shows that the
  // document is refused whole, not read up to the point of failure.
  const std::string deep_member =
      R"({"defaultLocalToken":"deep","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string text;
    const char* token;
  };
  // Four levels of nesting are within the budget. Text after the object voids the token before it,
  // a repeated member counts with its last value, and a bare string is valid JSON but not an
  // object.
  const Case cases[] = {
      {R"({"defaultLocalToken":" mine "})", "mine"},
      {R"({"defaultLocalToken":"mine","x":[[[[1]]]]})", "mine"},
      {R"({"defaultLocalToken":"mine"} trailing)", "kz-dummy-entry"},
      {R"({"defaultLocalToken":"a","defaultLocalToken":"b"})", "b"},
      {"\xff", "kz-dummy-entry"},
      {R"("mine")", "kz-dummy-entry"},
      {deep_array, "kz-dummy-entry"},
      {deep_member, "kz-dummy-entry"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / "llm_proxy_settings.json", std::ios::trunc) << c.text;
    // The label is cut to 60 characters because the deep cases run to 200000 brackets.
    EXPECT_EQ(app::llm::default_local_token(data_dir), c.token) << c.text.substr(0, 60);
  }
}

TEST(ProxyRecords, ArgumentRecords) {
  // An unknown member is ignored, and absent optional ones take their defaults.
  auto start = app::llm::decode_proxy_start_args(Json{{"providerId", "p"}, {"other", {1, 2}}});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->display_name, "");
  EXPECT_EQ(start->local_token, "");
  EXPECT_EQ(start->timeout_secs, 120u);
  // A null model is an error here, though the update record below accepts it. The time-out must be
  // a whole number, not negative.
  for (const Json& bad : {Json{{"displayName", "x"}}, Json{{"providerId", "p"}, {"model", nullptr}},
                          Json{{"providerId", "p"}, {"timeoutSecs", -1}},
                          Json{{"providerId", "p"}, {"timeoutSecs", 1.5}}, Json{{"providerId", 5}}}) {
    EXPECT_FALSE(app::llm::decode_proxy_start_args(bad).has_value()) << bad.dump();
  }
  EXPECT_EQ(app::llm::decode_proxy_start_args(Json{{"displayName", "x"}}).error().message,
            "missing field `providerId`");

  // For an update, null and absent both read as no value, while an empty string stays a value of
  // its own.
  auto update =
      app::llm::decode_proxy_update_args(Json{{"providerId", "p"}, {"model", nullptr}, {"displayName", ""}});
  ASSERT_TRUE(update.has_value());
  EXPECT_FALSE(update->model.has_value());
  EXPECT_EQ(update->display_name, std::optional<std::string>(""));
  EXPECT_FALSE(update->timeout_secs.has_value());

  app::llm::ProxyDetail detail;
  detail.recent.push_back({1, "/v1/models", true, 200, 0, 0, 0, ""});
  const Json written = app::llm::proxy_detail_json(detail);
  EXPECT_EQ(written.size(), 24u);
  // Json is the ordered variant, so comparing the dump pins the order of the members as well as
  // their names.
  EXPECT_EQ(
      written["recent"][0].dump(),
      R"({"tsMs":1,"path":"/v1/models","ok":true,"status":200,"latencyMs":0,"bytesIn":0,"bytesOut":0,"error":""})");
}

TEST(ProxyRecords, CountersSaturateAndTheLogKeepsEighty) {
  // Plain unsigned addition would wrap round to 3 here.
  EXPECT_EQ(app::state::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  app::state::ProxyStats stats;
  stats.started_at_ms = 42;
  stats.in_flight = 2;
  // Timestamps run from 0 to 84. With room for 80, the five oldest (0 to 4) drop off the front,
  // leaving 5 first and 84 last.
  for (std::uint64_t i = 0; i < 85; ++i) app::state::push_capped_80(stats, {i, "/p", true, 200, 0, 0, 0, ""});
  ASSERT_EQ(stats.recent.size(), 80u);
  EXPECT_EQ(stats.recent.front().ts_ms, 5u);
  EXPECT_EQ(stats.recent.back().ts_ms, 84u);
  stats.requests = 3;
  stats.last_error = "x";
  // Clearing resets the counts, the log and the last error, but not the start time or the number
  // in flight: requests still open have yet to be counted off when they end.
  app::state::clear_proxy_stats(stats);
  EXPECT_TRUE(stats.recent.empty());
  EXPECT_EQ(stats.requests, 0u);
  EXPECT_EQ(stats.last_error, "");
  EXPECT_EQ(stats.started_at_ms, 42u);
  EXPECT_EQ(stats.in_flight, 2u);
}

}  // namespace proxy_records_test
