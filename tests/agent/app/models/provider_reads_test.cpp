// Reading the model settings: the per-user directories with their own keys, the settings view of
// one provider, the provider views, and the active model's limits and flags.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_selection.hpp"
#include "agent/app/models/provider_views.hpp"
#include "agent/app/workbench/provider_writes.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/providers_store.hpp"
#include "provider_rig.hpp"

namespace agent::app::provider_reads_test {
namespace {

using provider_rig::provider_json;
using provider_rig::ProviderRig;
using test_support::read_file;
using test_support::write_file;

// The three entries cover different cases: m1 reasons but records no limits, m2 is disabled, and
// m3 takes images and has both limits. The reasoning_params of m3 is a string that holds JSON, not
// an object. The tests below rely on these differences, so a change here alters their expected
// texts.
const std::string kOneModels =
    R"([{"id":"m1","reasoning":true},{"id":"m2","enabled":false},)"
    R"({"id":"m3","input_types":["text","image"],"context_window":128000,"max_output_tokens":8000,)"
    R"("reasoning_params":"{\"low\":{}}"}])";

// The name becomes a directory below the user root, so nothing that could lead elsewhere may pass:
// empty, the two dot names, either slash, or a colon. Three dots and non-ASCII letters are
// ordinary names.
TEST(ProviderDirs, UserNamesArePlainComponents) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "c:x"})
    EXPECT_FALSE(plain_user_component(bad)) << bad;
  for (const char* good : {"alice", "a.b", "...", "张三", "c"})
    EXPECT_TRUE(plain_user_component(good)) << good;
}

TEST(ProviderDirs, AUserGetsAnOwnCopyWithOwnKeys) {
  ProviderRig rig;
  rig.write_shared(provider_json("p1", "One", "https://llm.example.org/v1", "m1", kOneModels), "p1");
  rig.keys->keys["p1"] = "sk-shared-key-1111";
  // These services can be kept while the test switches users, because their current_user callback
  // reads rig.user at each call.
  const auto services = rig.services();

  // Nobody logged in, or a name that is no plain component: the shared file.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>(".."), std::optional<std::string>("a/b")}) {
    rig.user = name;
    const auto where = resolve_providers_dir(services);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->dir, rig.shared());
    EXPECT_FALSE(where->user);
  }
  // None of the three resolutions above created anything below the user root.
  EXPECT_FALSE(std::filesystem::exists(rig.users()));

  // The first resolution for alice copies the file and the shared key.
  rig.user = "alice";
  // Resolving is not a pure query: this call creates the directory, the file and the key entry
  // checked below.
  const auto where = resolve_providers_dir(services);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->dir, rig.users() / "alice");
  EXPECT_EQ(where->user, "alice");
  // The copy is the shared file byte for byte.
  EXPECT_EQ(read_file(rig.users() / "alice" / "providers.json"), read_file(rig.shared_file()));
  // A user's key is stored under the user name, a slash and the provider id, so both keys for p1
  // can exist side by side in one store.
  EXPECT_EQ(rig.keys->keys.at("alice/p1"), "sk-shared-key-1111");

  // Her key change stays hers.
  base::Json change = {{"id", "p1"},
                       {"base_url", "https://llm.example.org/v1"},
                       {"api_key_action", "set"},
                       {"api_key_value", "sk-alice-key-2222"},
                       {"model", "m1"}};
  // The change is saved while alice is the current user, so it must replace only the entry
  // alice/p1.
  ASSERT_TRUE(set_model_config(services, change));
  EXPECT_EQ(rig.keys->keys.at("alice/p1"), "sk-alice-key-2222");
  EXPECT_EQ(rig.keys->keys.at("p1"), "sk-shared-key-1111");
  EXPECT_EQ(get_model_config(services, "p1", true)["api_key"], "sk-alice-key-2222");
  rig.user.reset();
  // With no user the same call reads the shared configuration again, where the first key is
  // unchanged.
  EXPECT_EQ(get_model_config(services, "p1", true)["api_key"], "sk-shared-key-1111");

  // Later changes of the shared file no longer reach her.
  rig.write_shared(provider_json("p1", "Renamed", "https://llm.example.org/v1", "m1", kOneModels), "p1");
  rig.user = "alice";
  // Her file already exists, so it is not copied again: the name stays One although the shared
  // file now says Renamed.
  EXPECT_EQ(get_model_config(services, "p1", false)["name"], "One");
}

TEST(ProviderDirs, WithoutASharedFileTheUserWorksOnTheSharedDirectory) {
  ProviderRig rig;
  rig.user = "bob";
  // There is no providers.json to copy yet, so bob is given the shared directory even though he is
  // logged in and his name is a valid one.
  auto where = resolve_providers_dir(rig.services());
  ASSERT_TRUE(where);
  EXPECT_EQ(where->dir, rig.shared());

  // The first save writes the shared file; the next resolution copies it to the user.
  base::Json create = {{"name", "Mine"}, {"base_url", "https://x.example/v1"}, {"model", "x1"}};
  // The request names no id, since it creates a provider. It is resolved before any file exists,
  // and therefore lands in the shared directory.
  ASSERT_TRUE(set_model_config(rig.services(), create));
  EXPECT_TRUE(std::filesystem::exists(rig.shared_file()));
  where = resolve_providers_dir(rig.services());
  EXPECT_EQ(where->dir, rig.users() / "bob");

  ProviderServices none = rig.services();
  // With neither directory set there is nothing to fall back on, and resolving fails instead of
  // inventing a path.
  none.dirs.shared_dir.reset();
  none.dirs.user_root.reset();
  EXPECT_FALSE(resolve_providers_dir(none));
}

TEST(ProviderReads, GetModelConfigGoldens) {
  ProviderRig rig;
  ProviderServices none = rig.services();
  none.dirs.shared_dir.reset();
  const std::string unconfigured =
      R"({"configured":false,"base_url":"","api_key_masked":"","model":"","temperature":0.20000000298023224,)"
      R"("timeout_ms":60000,"candidates":[]})";
  // Without a directory the view still has its usual members, filled with defaults. The
  // temperature is 0.2 held as a float and printed as a double, hence the long digits; 0.7 becomes
  // 0.699999988079071 below in the same way.
  EXPECT_EQ(get_model_config(none, std::nullopt, false).dump(), unconfigured);

  // The current model m0 is in no entry: it leads the candidates with model and label alone.
  rig.write_shared(provider_json("p1", "One", "https://llm.example.org/v1", "m0", kOneModels,
                                 R"(,"temperature":0.7,"timeout_ms":9000)") +
                       "," + provider_json("p2", "Two", "", "", "[]"),
                   "p1");
  // The masked form keeps the first three and the last four characters of this key, giving
  // sk-...1234.
  rig.keys->keys["p1"] = "sk-abcdefgh1234";
  const auto services = rig.services();
  const std::string masked =
      R"({"configured":true,"id":"p1","name":"One","builtin":false,"active":true,"kind":"openai","preset":"",)"
      R"("api_key_url":"","base_url":"https://llm.example.org/v1","api_key_masked":"sk-...1234","model":"m0",)"
      R"("temperature":0.699999988079071,"timeout_ms":9000,"models":[)"
      R"({"id":"m1","enabled":true,"reasoning":true,"context_window":null,"max_output_tokens":null,)"
      R"("input_types":[],"capabilities":[],"reasoning_levels":[],"reasoning_params":""},)"
      R"({"id":"m2","enabled":false,"reasoning":false,"context_window":null,"max_output_tokens":null,)"
      R"("input_types":[],"capabilities":[],"reasoning_levels":[],"reasoning_params":""},)"
      R"({"id":"m3","enabled":true,"reasoning":false,"context_window":128000,"max_output_tokens":8000,)"
      R"("input_types":["text","image"],"capabilities":[],"reasoning_levels":[],)"
      R"("reasoning_params":"{\"low\":{}}"}],)"
      R"("candidates":[{"model":"m0","label":"m0"},{"model":"m1","label":"m1","reasoning":true},)"
      R"({"model":"m3","label":"m3","reasoning":false}]})";
  // Fields that an entry leaves out appear with defaults: enabled is true, limits are null and
  // lists are empty. The disabled m2 stays in models but is missing from the candidates.
  EXPECT_EQ(get_model_config(services, std::nullopt, false).dump(), masked);
  // An id that names nobody shows the active provider.
  EXPECT_EQ(get_model_config(services, "gone", false).dump(), masked);
  // Passing true adds the plain key as the last member, and configured stays first; the iterator
  // checks below depend on the object keeping its insertion order.
  base::Json revealed = get_model_config(services, "p1", true);
  EXPECT_EQ(revealed.items().begin().key(), "configured");
  EXPECT_EQ(std::prev(revealed.end()).key(), "api_key");
  EXPECT_EQ(revealed["api_key"], "sk-abcdefgh1234");

  // An empty base_url makes the provider unconfigured, yet its own id and name are shown. A
  // provider without a key is masked as a single star, whereas the view without any provider has
  // an empty string there.
  EXPECT_EQ(get_model_config(services, "p2", false).dump(),
            R"({"configured":false,"id":"p2","name":"Two","builtin":false,"active":false,"kind":"openai",)"
            R"("preset":"","api_key_url":"","base_url":"","api_key_masked":"*","model":"",)"
            R"("temperature":0.20000000298023224,"timeout_ms":60000,"models":[],"candidates":[]})");

  // Without an active provider: the unconfigured view, or the error for an unknown id.
  rig.write_shared(provider_json("p2", "Two", "", "", "[]"), "nobody");
  // The file does have a provider, but active names none of them, and p2 is not picked as a
  // substitute.
  EXPECT_EQ(get_model_config(services, std::nullopt, false).dump(), unconfigured);
  // The same id gave the active provider earlier; with no active provider to show, it becomes an
  // error.
  EXPECT_EQ(get_model_config(services, "gone", false).dump(),
            R"({"configured":false,"error":"供应商不存在"})");
}

TEST(ProviderViews, ProviderViewGoldenAndLabels) {
  ProviderRig rig;
  // Only m2 has a stored level, so high appears for it and for the provider as a whole. The
  // reasoning model m1 has none stored and shows low, the first of its three levels; m3 does not
  // reason and shows null.
  rig.write_shared(provider_json("p1", "One", "https://llm.example.org/v1", "m2", kOneModels,
                                 R"(,"thought_levels":{"m2":"high"})") +
                       "," + provider_json("p2", "Two", "https://b.example/v1", "m1", R"([{"id":"m1"}])"),
                   "p1");
  // At eight characters this key is masked entirely, one star for each, with no part left
  // readable. The provider p1 gets no key, so its view has configured_key false.
  rig.keys->keys["p2"] = "12345678";
  const base::Json reply = list_providers(rig.services());
  EXPECT_EQ(reply["service"], "zel-model");
  EXPECT_EQ(reply.items().begin().key(), "service");
  EXPECT_EQ(std::next(reply.items().begin()).key(), "current");
  // The current model is the one the active provider names, even though its entry is disabled.
  EXPECT_EQ(reply["current"], "m2");
  const base::Json& providers = reply["providers"];
  const auto view_of = [&](const std::string& id) {
    for (const auto& v : providers)
      if (v["id"] == id) return v.dump();
    // An id that is not listed gives an empty string, so the comparison fails with a readable
    // difference.
    return std::string();
  };
  // m2 is disabled: it leads without reasoning or input types; m1 offers the default levels.
  EXPECT_EQ(
      view_of("p1"),
      R"({"id":"p1","name":"One","builtin":false,"active":true,"kind":"openai","preset":"","api_key_url":"",)"
      R"("base_url":"https://llm.example.org/v1","api_key_masked":"*","configured_key":false,"model":"m2",)"
      R"("thought_level":"high","models":[{"id":"m1","enabled":true,"reasoning":true},)"
      R"({"id":"m2","enabled":false,"reasoning":false},{"id":"m3","enabled":true,"reasoning":false}],)"
      R"("candidates":[{"model":"m2","label":"m2","thought_levels":[],"thought_level":"high"},)"
      R"({"model":"m1","label":"m1","reasoning":true,"input_types":[],"thought_levels":["low","high","max"],)"
      R"("thought_level":"low"},)"
      R"({"model":"m3","label":"m3","reasoning":false,"input_types":["text","image"],"thought_levels":[],)"
      R"("thought_level":null}]})");
  // The only model does not reason: its candidate has no levels and a null level, while the level
  // of the provider is an empty string.
  EXPECT_EQ(
      view_of("p2"),
      R"({"id":"p2","name":"Two","builtin":false,"active":false,"kind":"openai","preset":"","api_key_url":"",)"
      R"("base_url":"https://b.example/v1","api_key_masked":"********","configured_key":true,"model":"m1",)"
      R"("thought_level":"","models":[{"id":"m1","enabled":true,"reasoning":false}],)"
      R"("candidates":[{"model":"m1","label":"m1","reasoning":false,"input_types":[],"thought_levels":[],)"
      R"("thought_level":null}]})");

  // Letter case in the host does not matter. The second address contains both openai and deepseek,
  // and DeepSeek has to win, so the order in which the names are tried counts. An unrecognised
  // host gets the general compatible label, and an empty address the offline one.
  const std::pair<const char*, const char*> labels[] = {{"https://GW.VASKO.example/v1", "Vasko 网关"},
                                                        {"https://openai.deepseek.example", "DeepSeek"},
                                                        {"https://api.openai.com/v1", "OpenAI"},
                                                        {"https://dashscope.aliyuncs.com/v1", "通义千问"},
                                                        {"https://qwen.example", "通义千问"},
                                                        {"http://127.0.0.1:8000/v1", "OpenAI 兼容"},
                                                        {"", "离线演示"}};
  for (const auto& [url, label] : labels) EXPECT_EQ(provider_kind_label(url), label) << url;
}

TEST(ProviderReads, LimitsFlagsAndLookup) {
  ProviderRig rig;
  ProviderServices none = rig.services();
  none.dirs.shared_dir.reset();
  // Without a configuration the window falls back to 1000000 with no output limit, compaction is
  // on and images are refused.
  EXPECT_EQ(active_model_limits(none), (ModelLimits{1000000, std::nullopt}));
  EXPECT_TRUE(auto_compact_enabled(none));
  EXPECT_FALSE(active_model_accepts_images(none));
  EXPECT_EQ(provider_lookup(none, "p1").error(), "模型配置目录不可用");

  const auto services = rig.services();
  rig.write_shared(provider_json("p1", "One", "https://llm.example.org/v1", "m3", kOneModels) + "," +
                       provider_json("p2", "Two", "", "m1", "[]"),
                   "p1");
  // Both limits come from the entry of m3, the model that the active provider names.
  EXPECT_EQ(active_model_limits(services), (ModelLimits{128000, 8000}));
  EXPECT_TRUE(active_model_accepts_images(services));
  // write_shared writes no auto_compact member, so this is the default for a file that lacks it.
  EXPECT_TRUE(auto_compact_enabled(services));

  auto model = provider_lookup(services, "p1");
  ASSERT_TRUE(model);
  // The raw pointer belongs to the object held by model and is valid only as long as that lives.
  auto* client = dynamic_cast<OpenAiClient*>(model->get());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().model, "m3");
  // A model name alone is not enough to build a client; the address is needed too. The message
  // quotes the id p2, not the name Two.
  EXPECT_EQ(provider_lookup(services, "p2").error(), "供应商「p2」未配置 Base URL");
  EXPECT_EQ(provider_lookup(services, "p9").error(), "供应商「p9」不存在");

  // m1 records no window or output limit.
  write_file(rig.shared_file(),
             R"({"active":"p1","auto_compact":false,"providers":[)" +
                 provider_json("p1", "One", "https://llm.example.org/v1", "m1", kOneModels) + "]}");
  // The same services see the rewritten file at the next call. With m1 as the model, the limits
  // are the defaults used without a configuration.
  EXPECT_EQ(active_model_limits(services), (ModelLimits{1000000, std::nullopt}));
  // The switch is a member of the whole file, beside active, and not of a provider; write_shared
  // has no parameter for it, so the file is written directly.
  EXPECT_FALSE(auto_compact_enabled(services));
  // m1 lists no input types, and that counts as not accepting images.
  EXPECT_FALSE(active_model_accepts_images(services));
}

}  // namespace
}  // namespace agent::app::provider_reads_test
