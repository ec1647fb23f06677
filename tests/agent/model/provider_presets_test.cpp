// The preset table, the preset matching rule, the preset views and the provider-list helpers.
#include "agent/model/provider_presets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/model/providers_file.hpp"

namespace provider_presets_test {

using agent::preset_for_provider;

// Fields not set here keep their defaults, so two entries built with the same arguments compare
// equal. The list tests below rely on that to compare whole vectors.
agent::ModelEntry entry(std::string id, bool enabled = true, std::optional<std::uint64_t> window = {}) {
  agent::ModelEntry e;
  e.id = std::move(id);
  e.enabled = enabled;
  e.context_window = window;
  return e;
}

// Reads the address from the table, so the match cases follow it if it changes. The lookup is
// dereferenced unchecked: the id must be in the table.
std::string deepseek_url() { return std::string(agent::preset_by_id("deepseek")->base_url); }
std::string gateway_url() { return std::string(agent::preset_by_id("vasko")->base_url); }

TEST(ProviderPresets, TableHoldsSevenPresetsAndNineteenModels) {
  const auto table = agent::preset_table();
  ASSERT_EQ(table.size(), 7u);
  std::size_t models = 0;
  for (const auto& p : table) {
    models += p.models.size();
    // A preset may have no address: "custom" leaves it to the user. Any address that is given has
    // to be https.
    if (!p.base_url.empty()) {
      EXPECT_TRUE(p.base_url.starts_with("https://")) << p.id;
    }
  }
  EXPECT_EQ(models, 19u);
  EXPECT_TRUE(gateway_url().ends_with(".invalid/v1"));  // the build's default gateway address
  EXPECT_EQ(agent::preset_by_id("vasko")->models[0].reasoning_params,
            R"({"low":{"reasoning_effort":"minimal"},"high":{"reasoning_effort":"max"},"max":{}})");
  EXPECT_EQ(agent::preset_by_id("bigmodel")->models[0].reasoning_params,
            R"({"low":{"reasoning_effort":"minimal"},"high":{"reasoning_effort":"high"},"max":{}})");
}

TEST(ProviderPresets, MatchesByIdOrAddressInTableOrder) {
  const std::string ds = deepseek_url();
  const std::string bare = ds.substr(0, ds.size() - 3);
  struct Case {
    std::string preset, base_url;
    const char* expected;  // nullptr: none
  };
  // The first rows show that a trailing slash and "/v1" do not matter when addresses are compared.
  // The later ones show that ids match exactly, that a known id still matches when its address is
  // unknown, and that an unknown address without an id matches nothing.
  const std::vector<Case> cases = {
      {"", bare, "deepseek"},
      {"", ds + "/", "deepseek"},
      {"", ds + "/v1", "deepseek"},  // "/v1" twice loses both
      {"openai", "", "openai"},
      {"OpenAI", "", nullptr},
      {"custom", "https://llm.example.org/v1", "custom"},
      {"", "https://llm.example.org/v1", nullptr},
      {"", "https://API.DEEPSEEK.COM/v1", nullptr},  // letter case counts
      {"deepseek", gateway_url(), "vasko"},          // an earlier address wins over a later id
      {"custom", "", "custom"},
  };
  for (const auto& c : cases) {
    const auto* p = preset_for_provider(c.preset, c.base_url);
    if (c.expected == nullptr)
      EXPECT_EQ(p, nullptr) << c.preset << " " << c.base_url;
    else
      EXPECT_TRUE(p && p->id == c.expected) << c.preset << " " << c.base_url;
  }
}

TEST(ProviderPresets, ViewsListEveryPresetWithoutParameterTexts) {
  const auto list = agent::provider_presets();
  ASSERT_EQ(list.size(), 7u);
  // Just the first preset in table order is flagged as the seed, so moving another preset to the
  // front changes this result.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["builtin_seed"], i == 0);
  // Comparing the dumped text fixes the order of the fields as well as their values, and shows
  // that no reasoning_params field gets out. The address is spliced in from the table.
  EXPECT_EQ(
      list[0].dump(),
      R"({"id":"vasko","name":"Vasko 网关","description":"公司内部 LLM 网关（OpenAI 兼容）——公司同事默认选这个",)"
      R"("base_url":")" +
          gateway_url() +
          R"(","api_key_url":"","builtin_seed":true,"models":[)"
          R"({"id":"vasko/glm-5.3-flash","reasoning":true,"input_types":["text","image","video","pdf"],"reasoning_levels":["low","high","max"]},)"
          R"({"id":"tencent/glm-5.3-flash","reasoning":true,"input_types":["text","image","video","pdf"],"reasoning_levels":["low","high","max"]},)"
          R"({"id":"GLM-5.3-Flash","reasoning":true,"input_types":["text","image","video","pdf"],"reasoning_levels":["low","high","max"]},)"
          R"({"id":"vasko/deepseek-v4.1-flash","reasoning":false,"input_types":["text","image","video","pdf"],"reasoning_levels":[]}]})");
  // A model can reason and still offer no levels: the flag does not follow from the list.
  EXPECT_EQ(
      list[1]["models"][0].dump(),
      R"({"id":"glm-5.3-flash","reasoning":true,"input_types":["text","image","video","pdf"],"reasoning_levels":[]})");
  EXPECT_EQ(
      list[6].dump(),
      R"({"id":"custom","name":"自定义端点","description":"任意 OpenAI 兼容端点（vLLM / Ollama / 公司网关）",)"
      R"("base_url":"","api_key_url":"","builtin_seed":false,"models":[]})");
}

TEST(ProviderPresets, ModelEntryCarriesParametersOnlyWhenAsked) {
  const auto& r1 = *agent::preset_model(*agent::preset_by_id("deepseek"), "deepseek-r1");
  agent::ModelEntry e = agent::preset_model_entry(r1, true);
  EXPECT_TRUE(e.enabled && e.reasoning);
  EXPECT_FALSE(e.context_window || e.max_output_tokens);
  // Asking for the parameters adds nothing here, because this model has none in the table.
  EXPECT_TRUE(e.input_types.empty() && e.reasoning_levels.empty() && e.reasoning_params.empty());

  const auto& glm = agent::preset_by_id("vasko")->models[0];
  // Without the parameters the level names are still copied; just the parameter text is left
  // empty.
  e = agent::preset_model_entry(glm, false);
  EXPECT_EQ(e.reasoning_levels, (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_EQ(e.reasoning_params, "");
  EXPECT_EQ(agent::preset_model_entry(glm, true).reasoning_params, glm.reasoning_params);
}

TEST(ProviderPresets, ListHelpersKeepOrderAndFirstOccurrences) {
  std::vector<agent::NamedProvider> providers;
  // Legacy ids are matched whole, and each occurrence goes. A different letter case, a trailing
  // space or a longer id such as "builtin-deepseek2" is another provider and stays.
  for (const char* id : {"builtin-openai", "a", "builtin-deepseek", "builtin-openai", "Builtin-openai",
                         "builtin-openai ", "builtin-deepseek2"})
    providers.emplace_back().id = id;
  agent::remove_legacy_builtin_providers(providers);
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "Builtin-openai", "builtin-openai ", "builtin-deepseek2"}));

  // The first "a" is disabled with a window of 5 and the later one is enabled without a window.
  // The first wins unchanged; the two are not merged. "b" likewise keeps its first place.
  std::vector<agent::ModelEntry> models = {entry("a", false, 5), entry("b"), entry("a"), entry("c", false),
                                           entry("b")};
  agent::dedup_model_ids(models);
  EXPECT_EQ(models, (std::vector<agent::ModelEntry>{entry("a", false, 5), entry("b"), entry("c", false)}));
  agent::NamedProvider p;
  p.models = models;
  // After the dedup "a" and "c" are disabled, which leaves "b".
  EXPECT_EQ(agent::enabled_model_ids(p), (std::vector<std::string>{"b"}));
  p.models.clear();
  EXPECT_TRUE(agent::enabled_model_ids(p).empty());
}

}  // namespace provider_presets_test
