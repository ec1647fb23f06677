// The ModelShare record: its stored and compact forms and the reader's defaults and errors.
#include "app/llm/model_share.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "share_rig.hpp"

namespace model_share_test {

using app::llm::ModelShare;
using share_test::Json;

// Checks the writer against a golden file and then the reader against the writer, so a key that is
// written but not read back, or the reverse, breaks the equality at the end of the round trip.
TEST(ModelShare, StoredFormIsPrettyWithEveryKeyInOrderAndReadsBack) {
  ModelShare share;
  // The golden file contains these two markers literally. The upsert tests read the same file and
  // put real ids in their place, so one file fixes the stored form for both.
  share.local_id = "@LOCAL_ID@";
  share.entity_id = "@ENTITY_ID@";
  share.display_name = "Alpha";
  share.home_node = "ab";
  share.relay_urls = {"https://relay.example/"};
  share.model = "gpt-4o";
  const std::string text = app::llm::encode_model_share_stored(share);
  EXPECT_EQ(text, share_test::golden("model_share.json"));
  auto back = app::llm::parse_model_share(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, share);

  // Set only after the golden comparison, which needs pid and the DNS origin unset.
  share.pid = 4242;
  share.dns_origin = "example.org";
  const Json compact = app::llm::model_share_to_json(share);
  // Looks for a space anywhere in the text, so it also relies on no value in this record
  // containing one.
  EXPECT_EQ(compact.dump().find(' '), std::string::npos);
  EXPECT_EQ(compact.size(), 26u);
  // back() is the last key written, so this pins pid to the end of the 26 keys.
  EXPECT_EQ(compact.back(), 4242);
  EXPECT_EQ(compact["dnsOrigin"], "example.org");
}

TEST(ModelShare, ReaderDefaultsAndErrors) {
  // These three pairs take 46 characters, which is the base for the columns below. With both
  // braces the text is 48 long, and a missing field is reported at the closing brace, column 48.
  const std::string required = R"("localId":"a","entityId":"b","displayName":"c")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are skipped whatever their value, and "Model" counts as unknown because names are
  // case-sensitive. A duplicate is reported right after the second key, before its value: 59
  // characters up to the first "m", then 8 for the comma and quoted name, gives 67. The number
  // 4294967296 is one more than a u32 can hold, and 1.0 is refused although it is whole.
  const Case cases[] = {
      {"{" + required + R"(,"model":"m"})", ""},
      {"{" + required + R"(,"model":"m","extra":{"nested":[1,2]},"Model":"x"})", ""},
      {R"({"localId":"a","entityId":"b","displayName":"c"})", "missing field `model` at line 1 column 48"},
      {R"({"localId":"a","displayName":"c","model":"m"})", "missing field `entityId` at line 1 column 45"},
      {"{" + required + R"(,"model":"m","model":"n"})", "duplicate field `model` at line 1 column 67"},
      {"{" + required + R"(,"model":"m","bio":null})",
       "invalid type: null, expected a string at line 1 column 70"},
      {"{" + required + R"(,"model":"m","maxContext":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 83"},
      {"{" + required + R"(,"model":"m","concurrency":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 77"},
      {"[\"a\",\"b\"]", "invalid length 2, expected struct ModelShare with 26 elements at line 1 column 9"},
      {"\"x\"", "invalid type: string \"x\", expected struct ModelShare at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto read = app::llm::parse_model_share(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }

  // Only the required keys and one unknown key are present, so every value checked below is the
  // reader's default.
  auto read = app::llm::parse_model_share("{" + required + R"(,"model":"m","extra":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mode, "nat");
  EXPECT_EQ(read->provider, "openai");
  EXPECT_EQ(read->base_url, "https://api.openai.com/v1");
  EXPECT_EQ(read->metering, "token");
  EXPECT_EQ(read->billing, "friend_quota");
  EXPECT_TRUE(read->require_grant);
  EXPECT_EQ(read->concurrency, 4u);
  EXPECT_EQ(read->max_context, 0u);
  EXPECT_FALSE(read->pkarr_url);
  EXPECT_FALSE(read->pid);
  EXPECT_TRUE(read->links.empty());

  // The page's form: a parsed value, where only the required keys are needed too.
  auto value = app::llm::decode_model_share_value(Json{{"localId", ""},
                                                       {"entityId", ""},
                                                       {"displayName", ""},
                                                       {"model", ""},
                                                       {"concurrency", 0},
                                                       {"requireGrant", false}});
  ASSERT_TRUE(value);
  // An explicit 0 or false is kept; the defaults of 4 and true apply only when the key is absent.
  // The required strings must be present but may be empty.
  EXPECT_EQ(value->concurrency, 0u);
  EXPECT_FALSE(value->require_grant);
  auto no_model =
      app::llm::decode_model_share_value(Json{{"localId", ""}, {"entityId", ""}, {"displayName", ""}});
  ASSERT_FALSE(no_model);
  // Unlike the text reader, this one has no source position to give, so the message ends without a
  // line and column.
  EXPECT_EQ(no_model.error().display(), "missing field `model`");
}

}  // namespace model_share_test
