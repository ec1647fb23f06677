// The legacy model.json, the environment configuration and the masked key display.
#include "agent/model/model_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace model_config_test {

// Checks how a model configuration comes out of the text of a model file and out of environment
// variables, and how its key is displayed. The fixture unsets the variables listed here before and
// after each test, so settings of the calling shell or of an earlier case cannot leak in. A
// variable that the environment reader consults therefore belongs in this list. Within one test
// the variables accumulate, and later checks build on the ones set earlier.
constexpr const char* kVariables[] = {
    "ZEL_AGENT_MODEL_API_KEY",   "ZEL_AI_API_KEY",  "DEEPSEEK_API_KEY", "ZEL_AGENT_MODEL_BASE_URL",
    "ZEL_AI_BASE_URL",           "ZEL_AGENT_MODEL", "ZEL_AI_MODEL",     "ZEL_AGENT_MODEL_TEMPERATURE",
    "ZEL_AGENT_MODEL_TIMEOUT_MS"};

class LegacyModelConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  // Clears the variables again; the values the process started with are not put back.
  void TearDown() override { SetUp(); }
};

TEST_F(LegacyModelConfig, ModelFileIsReadMemberByMember) {
  // A key alone makes a usable file: it is trimmed and the other members take their defaults.
  auto c = agent::parse_model_file(R"({"api_key":"  sk-abc  "})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url, "https://api.deepseek.com");
  EXPECT_EQ(c->api_key, "sk-abc");
  EXPECT_EQ(c->model, "deepseek-v4-flash");
  EXPECT_EQ(c->temperature, 0.2f);
  EXPECT_EQ(c->timeout_ms, 60000u);
  EXPECT_TRUE(c->extra_body.is_null());

  // Refused as a whole: neither a URL nor a key, a root that is not an object, broken JSON, text
  // after the object, and a leading byte order mark.
  for (const char* none : {R"({"base_url":"","api_key":""})", R"({"model":"m"})", "[1]", "{", R"({} x)",
                           "\xEF\xBB\xBF{\"api_key\":\"k\"}"})
    EXPECT_FALSE(agent::parse_model_file(none)) << none;

  // A URL without a key is enough too. Both trailing slashes go, and the blank model, the text for
  // a number and the fractional time-out each fall back on their own without spoiling the URL.
  c = agent::parse_model_file(
      R"({"base_url":"https://h/v1//","model":"   ","temperature":"hot","timeout_ms":1500.5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url, "https://h/v1");
  EXPECT_EQ(c->api_key, "");
  EXPECT_EQ(c->model, "deepseek-v4-flash");
  EXPECT_EQ(c->temperature, 0.2f);
  EXPECT_EQ(c->timeout_ms, 60000u);

  struct Num {
    const char* text;
    float temperature;
    std::uint64_t timeout;
  };
  // Zero is a valid time-out and is kept, while -1 falls back to 60000. A whole number serves as a
  // temperature; 1e300 does not fit a float and gives 0.2.
  for (const Num& n : {Num{R"({"api_key":"k","temperature":1,"timeout_ms":0})", 1.0f, 0},
                       Num{R"({"api_key":"k","temperature":-0.5,"timeout_ms":-1})", -0.5f, 60000},
                       Num{R"({"api_key":"k","temperature":1e300,"timeout_ms":1500})", 0.2f, 1500}}) {
    c = agent::parse_model_file(n.text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->temperature, n.temperature) << n.text;
    EXPECT_EQ(c->timeout_ms, n.timeout) << n.text;
  }
}

TEST_F(LegacyModelConfig, EnvironmentRowsAndDefaults) {
  EXPECT_FALSE(agent::model_config_from_env());
  setenv("DEEPSEEK_API_KEY", "ds", 1);
  auto c = agent::model_config_from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->api_key, "ds");
  EXPECT_EQ(c->base_url, "https://api.deepseek.com");
  // The default model here differs from the one a model file gets, "deepseek-v4-flash".
  EXPECT_EQ(c->model, "deepseek-chat");
  // DEEPSEEK_API_KEY is still set to "ds" from above, so reading "zel" below proves that this
  // variable ranks before it.
  setenv("ZEL_AI_API_KEY", "zel", 1);
  setenv("ZEL_AGENT_MODEL_API_KEY", "   ", 1);  // blank: the next variable counts
  setenv("ZEL_AI_BASE_URL", " https://h/v1/ ", 1);
  EXPECT_EQ(agent::model_config_from_env()->api_key, "zel");
  EXPECT_EQ(agent::model_config_from_env()->base_url, "https://h/v1");

  struct Timeout {
    const char* text;
    std::uint64_t value;
  };
  // 18446744073709551615 is the largest 64-bit value and is taken; one more falls back to the
  // default instead of wrapping round to 0. A leading plus is allowed, but not a plus alone, a
  // unit or a minus sign.
  for (const Timeout& t :
       {Timeout{"+250", 250}, Timeout{"0", 0}, Timeout{"250ms", 60000}, Timeout{"-5", 60000},
        Timeout{"+", 60000}, Timeout{"18446744073709551615", 18446744073709551615u},
        Timeout{"18446744073709551616", 60000}}) {
    setenv("ZEL_AGENT_MODEL_TIMEOUT_MS", t.text, 1);
    EXPECT_EQ(agent::model_config_from_env()->timeout_ms, t.value) << t.text;
  }
  struct Temperature {
    const char* text;
    float value;
  };
  // Values that parse to infinity or to no number, or that overflow, are replaced by the default,
  // so a configuration never carries a temperature that is not finite in these cases.
  for (const Temperature& t :
       {Temperature{"0.7", 0.7f}, Temperature{"-1e0", -1.0f}, Temperature{"warm", 0.2f},
        Temperature{"inf", 0.2f}, Temperature{"nan", 0.2f}, Temperature{"1e999", 0.2f}}) {
    setenv("ZEL_AGENT_MODEL_TEMPERATURE", t.text, 1);
    EXPECT_EQ(agent::model_config_from_env()->temperature, t.value) << t.text;
  }
}

TEST_F(LegacyModelConfig, MasksKeys) {
  struct Case {
    std::string key, shown;
  };
  // Eight characters are still starred one for one and nine switch to the form with a visible
  // tail. An empty key shows a single star. The tail is counted in characters: the four Chinese
  // ones at the end of the long key stay whole although they take twelve bytes.
  for (const Case& c : std::vector<Case>{{"", "*"},
                                         {"abc", "***"},
                                         {"12345678", "********"},
                                         {"123456789", "sk-...6789"},
                                         {"sk-abcdef密钥密钥", "sk-...密钥密钥"},
                                         {"密钥值", "sk-...密钥值"}}) {
    agent::ModelProviderConfig config;
    config.api_key = c.key;
    EXPECT_EQ(agent::mask_api_key(config), c.shown) << c.key;
  }
}

}  // namespace model_config_test
