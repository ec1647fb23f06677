// Loading providers.json: seeding, a bad file set aside, refresh from the presets, legacy merge,
// key lending, the start-up configuration and the thought-level rules.
#include "agent/model/providers_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/model/memory_key_store.hpp"
#include "agent/model/thought_level.hpp"
#include "support/temp_dir.hpp"

namespace providers_load_test {

using agent::ProviderFile;

// Replaces whatever the file held; binary mode keeps bytes such as \xff as given. The stream
// creates no folders and a failed open passes silently, so the parent must already exist.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened gives an empty string, so comparing with non-empty text also shows
// that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture object for each test, so each starts with its own empty folder
// and key store.
class ProvidersLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set on the developer's machine would otherwise override what the tests put in
    // files, as the base URL does in the start-up test below.
    for (const char* v : {"ZEL_AGENT_MODEL_API_KEY", "ZEL_AI_API_KEY", "DEEPSEEK_API_KEY",
                          "ZEL_AGENT_MODEL_BASE_URL", "ZEL_AI_BASE_URL"})
      unsetenv(v);
  }
  // No second directory is passed, so no key can be lent here. Repeated calls work on the same
  // folder, and a later one sees what an earlier one moved.
  ProviderFile load() { return agent::load_providers_file(dir.path(), std::nullopt, keys); }
  test_support::TempDir dir;
  agent_test::MemoryKeyStore keys;
};

TEST_F(ProvidersLoad, SeedsTheGatewayProviderAndWritesNothing) {
  const ProviderFile f = load();
  ASSERT_EQ(f.providers.size(), 1u);
  const auto& p = f.providers[0];
  EXPECT_EQ(p.id, "builtin-vasko");
  EXPECT_TRUE(p.builtin);
  EXPECT_EQ(p.preset, "vasko");
  EXPECT_EQ(p.config.model, "vasko/glm-5.3-flash");
  EXPECT_EQ(p.config.api_key, "");
  ASSERT_EQ(p.models.size(), 4u);
  EXPECT_EQ(p.models[0].reasoning_params, agent::preset_by_id("vasko")->models[0].reasoning_params);
  EXPECT_FALSE(f.active);
  EXPECT_TRUE(f.auto_compact);
  // Has to be checked before model.json is written below, while anything in the folder could only
  // come from the load.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Only a key is given: the legacy entry takes its model from a default, lands after the seeded
  // gateway provider and becomes active, where the seed alone left no provider active.
  write_file(dir.path() / "model.json", R"({"api_key":"sk-legacy"})");
  const ProviderFile g = load();
  ASSERT_EQ(g.providers.size(), 2u);
  EXPECT_EQ(g.providers[1].id, "builtin-default");
  EXPECT_EQ(g.providers[1].name, "默认");
  EXPECT_EQ(g.providers[1].config.api_key, "sk-legacy");
  EXPECT_EQ(g.providers[1].config.model, "deepseek-v4-flash");
  EXPECT_EQ(g.active, "builtin-default");
}

TEST_F(ProvidersLoad, SetsABadFileAsideAndSeeds) {
  // An existing backup shows that a newer bad file replaces it: "older" must be gone after the
  // load.
  write_file(dir.path() / "providers.json.bad", "older");
  // Cut off after 11 characters, counting the trailing space, which is the column the expected
  // message names.
  write_file(dir.path() / "providers.json", "{\"active\": ");
  testing::internal::CaptureStderr();
  const ProviderFile f = load();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.providers.size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "providers.json.bad"), "{\"active\": ");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "providers.json"));
  EXPECT_TRUE(err.starts_with(
      "[model] providers.json 解析失败（EOF while parsing a value at line 1 column 11）——已把坏文件改名留档"))
      << err;
  EXPECT_NE(err.find("（原数据留档 " + (dir.path() / "providers.json.bad").string() + " 可人工恢复）\n"),
            std::string::npos);

  testing::internal::CaptureStderr();
  // The bad file has been moved away, so the second load finds none, seeds the same result and has
  // nothing to report.
  EXPECT_EQ(load(), f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Bytes that are not UTF-8 are the user's file all the same: set aside like text that does not
  // parse, so that the next save does not write over them.
  write_file(dir.path() / "providers.json", "{\"active\":\"\xff\"}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(), f);
  const std::string not_utf8 = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(not_utf8.starts_with(
      "[model] providers.json 解析失败（stream did not contain valid UTF-8）——已把坏文件改名留档"))
      << not_utf8;
  // The backup from the first half of the test is replaced in turn; the bytes must match exactly,
  // \xff included.
  EXPECT_EQ(read_file(dir.path() / "providers.json.bad"), "{\"active\":\"\xff\"}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "providers.json"));
}

// A folder where the file should be never takes the place of the backup of a file set aside
// earlier, which the user may still want back: it moves to a fresh backup name, so that the name is
// free for the next save.
TEST_F(ProvidersLoad, WhatIsNoFileLeavesAnEarlierBackupAlone) {
  write_file(dir.path() / "providers.json.bad", "the user's older providers");
  std::filesystem::create_directories(dir.path() / "providers.json");
  // A file inside tells this folder apart from an empty one newly made under the backup name.
  write_file(dir.path() / "providers.json" / "inside", "the user's own file");
  testing::internal::CaptureStderr();
  const ProviderFile f = load();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.providers.size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "providers.json.bad"), "the user's older providers");
  // The plain .bad name is taken, so the folder goes to .bad.1 with its contents.
  EXPECT_EQ(read_file(dir.path() / "providers.json.bad.1" / "inside"), "the user's own file");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "providers.json"));
  EXPECT_NE(err.find("已移到 " + (dir.path() / "providers.json.bad.1").string()), std::string::npos) << err;
}

TEST_F(ProvidersLoad, RefreshesPresetModelsAndRetiresOldBuiltins) {
  // Four cases: a retired builtin that is also active, a preset provider with an outdated model
  // list, a custom one with an empty and a repeated model id, and one with no list at all.
  write_file(dir.path() / "providers.json", R"({"active":"builtin-openai","providers":[
    {"id":"builtin-openai","name":"o","base_url":"x","api_key":"","model":"m"},
    {"id":"d","name":"D","preset":"deepseek","base_url":"https://api.deepseek.com/v1","api_key":"","model":"extra",
     "models":[{"id":"extra"},{"id":"deepseek-r1","enabled":false,"context_window":64000}]},
    {"id":"c","name":"C","preset":"custom","base_url":"https://own/v1","api_key":"","model":"m",
     "models":[{"id":"a"},{"id":""},{"id":"a"},{"id":"b"}]},
    {"id":"n","name":"N","base_url":"https://n","api_key":"","model":"m"}]})");
  const ProviderFile f = load();
  std::vector<std::string> ids;
  for (const auto& p : f.providers) ids.push_back(p.id);
  // Survivors keep their order in the file and the missing gateway provider is appended. The
  // active id named the dropped entry, so it passes to the first one left.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "n", "builtin-vasko"}));
  EXPECT_EQ(f.active, "d");
  const auto& d = f.providers[0];
  // The selected "extra" is not among the refreshed models, so the selection falls to the first of
  // them.
  EXPECT_EQ(d.config.model, "deepseek-v4-pro");
  EXPECT_EQ(agent::enabled_model_ids(d),
            (std::vector<std::string>{"deepseek-v4-pro", "deepseek-v4-flash", "deepseek-chat"}));
  ASSERT_EQ(d.models.size(), 4u);
  // The user's settings for a model that stays survive the refresh: deepseek-r1 keeps its 64000
  // window and stays disabled, hence four models but three enabled ids.
  EXPECT_EQ(d.models[2].context_window, 64000u);
  // From a, "", a, b only a and b remain.
  ASSERT_EQ(f.providers[1].models.size(), 2u);
  EXPECT_EQ(f.providers[1].models[1].id, "b");
  // Without a list, the configured model becomes its single entry.
  ASSERT_EQ(f.providers[2].models.size(), 1u);
  EXPECT_EQ(f.providers[2].models[0].id, "m");
}

TEST_F(ProvidersLoad, MergesLegacyKeysAndLendsKeysFromASecondDirectory) {
  // Outer spaces, host capitals, a closing slash, a final /v1 and http against https make no
  // difference; a scheme in capitals does.
  EXPECT_TRUE(agent::base_url_keys_match(agent::base_url_key(" https://API.x.com/v1/ "),
                                         agent::base_url_key("http://api.x.com")));
  EXPECT_FALSE(agent::base_url_keys_match(agent::base_url_key("HTTPS://api.x.com"),
                                          agent::base_url_key("https://api.x.com")));
  // Two empty keys do not match, or providers without an address would count as the same service.
  EXPECT_FALSE(agent::base_url_keys_match("", ""));

  write_file(dir.path() / "providers.json", R"({"providers":[
    {"id":"a","name":"A","base_url":"https://API.one.com/","api_key":"","model":""},
    {"id":"b","name":"B","base_url":"https://two.com/v1","api_key":"","model":"m"}]})");
  // Matches provider a despite the different spelling of the address, and fills both its empty key
  // and its empty model.
  write_file(dir.path() / "model.json",
             R"({"api_key":"legacy","base_url":"https://api.one.com/v1","model":"lm"})");
  test_support::TempDir other;
  // Both entries match b's address, but x has no key to lend, so the key must come from y.
  write_file(other.path() / "providers.json", R"({"providers":[
    {"id":"x","name":"X","base_url":"https://two.com","api_key":"","model":"m"},
    {"id":"y","name":"Y","base_url":"http://two.com/v1/","api_key":"lent","model":"m"}]})");
  const ProviderFile f = agent::load_providers_file(dir.path(), other.path(), keys);
  EXPECT_EQ(f.providers[0].config.api_key, "legacy");
  EXPECT_EQ(f.providers[0].config.model, "lm");
  EXPECT_EQ(f.providers[1].config.api_key, "lent");
  EXPECT_FALSE(f.active);
}

TEST_F(ProvidersLoad, StartUpConfigurationPrefersEnvironmentThenActiveProvider) {
  EXPECT_FALSE(agent::load_model_config(std::nullopt, keys));
  // An empty folder still seeds the gateway provider, but that has no key, so there is no
  // configuration to start with.
  EXPECT_FALSE(agent::load_model_config(dir.path(), keys));
  write_file(dir.path() / "model.json", R"({"api_key":"k","model":"from-file"})");
  EXPECT_EQ(agent::load_model_config(dir.path(), keys)->model, "from-file");  // active builtin-default
  // The key is only in the store and the file's api_key is empty, so "stored" below proves the
  // lookup. model.json is still there, and the active provider's model wins over it.
  keys.keys["p"] = "stored";
  write_file(dir.path() / "providers.json", R"({"active":"p","providers":[
    {"id":"p","name":"P","base_url":"https://p","api_key":"","model":"pm","temperature":0.5}]})");
  auto c = agent::load_model_config(dir.path(), keys);
  EXPECT_EQ(c->model, "pm");
  EXPECT_EQ(c->api_key, "stored");
  EXPECT_EQ(c->temperature, 0.5f);
  setenv("ZEL_AGENT_MODEL_BASE_URL", "https://env", 1);
  EXPECT_EQ(agent::load_model_config(dir.path(), keys)->base_url, "https://env");
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("ZEL_AGENT_MODEL_BASE_URL");
}

// Syncing an empty file yields the gateway provider; it is returned by value because the file is
// local.
agent::NamedProvider gateway_provider() {
  ProviderFile f = agent::sync_builtin_presets(ProviderFile{});
  return f.providers.at(0);
}

TEST(ThoughtLevels, LevelsParametersAndInputTypes) {
  agent::NamedProvider p = gateway_provider();
  auto c = agent::model_client_config(p);
  // No level has been chosen yet, so this is the default.
  EXPECT_EQ(c.thought_level, "low");
  EXPECT_EQ(c.extra_body.dump(), R"({"reasoning_effort":"minimal"})");
  p.thought_levels["vasko/glm-5.3-flash"] = "high";
  EXPECT_EQ(agent::model_client_config(p).extra_body.dump(), R"({"reasoning_effort":"max"})");
  p.thought_levels["vasko/glm-5.3-flash"] = "max";
  // An empty object means the level was found and has nothing to add; parameters that cannot be
  // read give null instead, as below.
  EXPECT_EQ(agent::model_client_config(p).extra_body.dump(), "{}");  // adds no member
  p.models[0].reasoning_params = "not json";
  EXPECT_TRUE(agent::model_client_config(p).extra_body.is_null());

  // An entry without levels falls back on the preset; the preset's input types fill an empty list.
  p.models[0].reasoning_levels.clear();
  p.models[0].reasoning = false;
  p.models[0].input_types.clear();
  EXPECT_EQ(agent::model_reasoning_levels(p, "vasko/glm-5.3-flash"),
            (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_EQ(agent::model_input_types(p, "vasko/glm-5.3-flash").size(), 4u);
  EXPECT_TRUE(agent::model_reasoning_levels(p, "unknown").empty());

  agent::NamedProvider own;
  own.config.base_url = "https://own";
  own.config.model = "r";
  own.models.emplace_back().id = "r";
  // A model of a provider without a preset has a level only once its entry is marked as reasoning.
  EXPECT_EQ(agent::current_thought_level(own), "");
  own.models[0].reasoning = true;
  EXPECT_EQ(agent::current_thought_level(own), "low");
  // No entry has this id, so the reasoning flag on "r" does not count for it.
  own.config.model = "nobody";
  EXPECT_EQ(agent::current_thought_level(own), "");
  EXPECT_TRUE(agent::model_client_config(own).extra_body.is_null());
  own.models[0].enabled = false;
  EXPECT_TRUE(agent::provider_models_collect(own).empty());
}

// Parameters of a level nested past the reader's budget add nothing, as text that does not read.
TEST(OutsideInputThoughtLevels, ParametersNestedTooDeepAddNothing) {
  agent::NamedProvider p = gateway_provider();
  p.thought_levels["vasko/glm-5.3-flash"] = "high";
  // The depth counts the arrays alone; the outer object and the one under "high" add two levels.
  const auto nested = [](std::size_t depth) {
    return R"({"high":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  p.models[0].reasoning_params = nested(100000);
  EXPECT_TRUE(agent::model_client_config(p).extra_body.is_null());
  p.models[0].reasoning_params = nested(125);  // 127 levels in all
  // Only the value under "high" is sent on, so the outer object is gone while all 125 arrays
  // remain.
  EXPECT_EQ(agent::model_client_config(p).extra_body.dump(),
            R"({"x":)" + std::string(125, '[') + std::string(125, ']') + "}");
}

}  // namespace providers_load_test
