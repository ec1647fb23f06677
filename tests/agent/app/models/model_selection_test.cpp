// Listing and picking providers and models: the model list with and without a configuration, the
// active provider switch, and the model switch with thought levels and a save that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_selection.hpp"
#include "agent/model/openai_client.hpp"
#include "provider_rig.hpp"
#include "support/file_size_limit.hpp"

namespace agent::app::model_selection_test {
namespace {

using provider_rig::provider_json;
using provider_rig::ProviderRig;
using test_support::read_file;

// m1 has reasoning but no levels of its own, m2 is disabled, and m3 brings its own levels. The
// parameters of m3 are a JSON text inside a JSON string, keyed by level, with an entry for "high"
// only.
const std::string kModels =
    R"([{"id":"m1","reasoning":true},{"id":"m2","enabled":false},{"id":"m3","reasoning_levels":["low","high"],)"
    R"("reasoning_params":"{\"high\":{\"reasoning_effort\":\"high\"}}"}])";

// An empty slot gives false as well, since casting a null pointer yields null.
bool holds_demo(const ModelSlot& slot) {
  return dynamic_cast<DemoModel*>(model_slot_get(slot).get()) != nullptr;
}

// Null when the slot is empty or holds another kind of model, so callers check it before reading
// the configuration.
std::shared_ptr<OpenAiClient> client_in(const ModelSlot& slot) {
  return std::dynamic_pointer_cast<OpenAiClient>(model_slot_get(slot));
}

TEST(ModelSelection, ListsWithoutAConfiguration) {
  ProviderRig rig;
  // The services are changed in a local copy: without a shared directory there is no place for a
  // configuration, hence "configurable" is false and the demo model is all that is listed.
  ProviderServices none = rig.services();
  none.dirs.shared_dir.reset();
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(
      list_models(none).dump(),
      R"({"service":"zel-model","current":"demo","provider":"离线演示","baseUrl":"","configurable":false,)"
      R"("thoughtLevel":"","thoughtLevels":[],"candidates":[{"model":"demo","label":"离线演示模型"}]})");
  EXPECT_EQ(list_providers(none).dump(), R"({"service":"zel-model","providers":[],"current":"demo"})");
  const base::Json presets = list_provider_presets();
  EXPECT_EQ(presets.items().begin().key(), "service");
  EXPECT_EQ(presets["presets"].size(), 7u);
}

TEST(ModelSelection, ListsTheActiveProvidersModels) {
  ProviderRig rig;
  const auto services = rig.services();
  rig.write_shared(provider_json("p1", "One", "https://one.example/v1", "m1", kModels), "p1");
  // m2 is disabled and left out, and the demo model closes the list. m1 has no levels of its own
  // and shows low, high and max, with "low" in force although none was recorded.
  EXPECT_EQ(list_models(services).dump(),
            R"({"service":"zel-model","current":"m1","provider":"One","baseUrl":"https://one.example/v1",)"
            R"("configurable":true,"thoughtLevel":"low","thoughtLevels":["low","high","max"],)"
            R"("candidates":[{"model":"m1","label":"m1"},{"model":"m3","label":"m3"},)"
            R"({"model":"demo","label":"离线演示模型"}]})");

  // A disabled current model leads; a provider without a name shows its base URL.
  rig.write_shared(provider_json("p1", "", "https://one.example/v1", "m2", kModels), "p1");
  const base::Json listed = list_models(services);
  EXPECT_EQ(listed["provider"], "https://one.example/v1");
  EXPECT_EQ(listed["candidates"].dump(),
            R"([{"model":"m2","label":"m2"},{"model":"m1","label":"m1"},{"model":"m3","label":"m3"},)"
            R"({"model":"demo","label":"离线演示模型"}])");

  // The environment's configuration is the current one; the candidates still come from the file.
  ::setenv("ZEL_AGENT_MODEL_BASE_URL", "https://env.example/v1/", 1);
  ::setenv("ZEL_AGENT_MODEL", "env-model", 1);
  // Called while both variables are set. They belong to the whole process, so they are removed
  // again before anything is checked and cannot reach a later test.
  const base::Json from_env = list_models(services);
  ::unsetenv("ZEL_AGENT_MODEL_BASE_URL");
  ::unsetenv("ZEL_AGENT_MODEL");
  EXPECT_EQ(from_env["current"], "env-model");
  // The trailing slash of the variable's value is gone.
  EXPECT_EQ(from_env["baseUrl"], "https://env.example/v1");
  // "env-model" is not in the provider's list, so it is put in front, and the enabled models of
  // the file follow from m1 on.
  EXPECT_EQ(from_env["candidates"][0], (base::Json{{"model", "env-model"}, {"label", "env-model"}}));
  EXPECT_EQ(from_env["candidates"][1]["model"], "m1");
}

TEST(ModelSelection, SetActiveProvider) {
  ProviderRig rig;
  const auto services = rig.services();
  // p2 starts as the active provider and has neither name nor base URL. p1 carries a recorded
  // level for m3, which has to come into force when p1 is activated.
  rig.write_shared(provider_json("p1", "One", "https://one.example/v1", "m3", kModels,
                                 R"(,"thought_levels":{"m3":"high"})") +
                       "," + provider_json("p2", "", "", "x", R"([{"id":"x"}])"),
                   "p2");
  const std::string before = read_file(rig.shared_file());
  // An unknown id is refused before anything changes: the file keeps its bytes and the slot, empty
  // so far, stays empty.
  EXPECT_EQ(set_active_provider(services, "p9").error(),
            (AppError{AppErrorKind::BadRequest, "供应商不存在"}));
  EXPECT_EQ(read_file(rig.shared_file()), before);
  EXPECT_FALSE(model_slot_get(*rig.slot));

  const auto one = set_active_provider(services, "p1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->dump(), R"({"service":"zel-model","active":"p1","current":"m3","thoughtLevel":"high",)"
                         R"("provider":"One","note":"已切换到「One」"})");
  const auto client = client_in(*rig.slot);
  ASSERT_TRUE(client);
  // The level recorded for m3 reaches the client, and the "high" entry of m3's parameters becomes
  // the extra body: {"reasoning_effort":"high"}.
  EXPECT_EQ(client->config().thought_level, "high");
  EXPECT_EQ(client->config().extra_body, (base::Json{{"reasoning_effort", "high"}}));

  // No base URL: activated all the same, with the demo model in the slot.
  const auto bare = set_active_provider(services, "p2");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["note"], "已切换到「」");
  EXPECT_TRUE(holds_demo(*rig.slot));
  // The switch to p2 was saved although it has no address to call, so its model x is now listed as
  // current.
  EXPECT_EQ(list_providers(services)["current"], "x");
}

TEST(ModelSelection, SetModel) {
  ProviderRig rig;
  auto services = rig.services();
  // No active provider is named here, which the first refusal below depends on.
  rig.write_shared(provider_json("p1", "One", "https://one.example/v1", "m1", kModels) + "," +
                   provider_json("p2", "Two", "https://two.example/v1", "x", R"([{"id":"x"}])"));

  // The demo model in any case, without touching the file.
  const std::string before = read_file(rig.shared_file());
  for (const char* demo : {"DEMO", "Demo"}) {
    // The provider and the level are ignored for the demo model: the reply shows an empty level
    // and nothing persisted.
    const auto reply = set_model(services, demo, std::string("p1"), std::string("max"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"service":"zel-model","current":"demo","persisted":false,"thoughtLevel":"",)"
                             R"("note":"已切换到演示模型"})");
    EXPECT_TRUE(holds_demo(*rig.slot));
  }
  EXPECT_EQ(read_file(rig.shared_file()), before);

  // Refusals leave slot and file alone.
  const auto kept = model_slot_get(*rig.slot);
  // The calls run while this array is being built, before the loop looks at them. The quoted level
  // is "medium" without its spaces, so it is trimmed first. m3 is checked against its own two
  // levels, m1 against low, high and max.
  const std::pair<AppResult<base::Json>, std::string> refusals[] = {
      {set_model(services, "m1", std::nullopt, std::nullopt),
       "尚未配置模型服务，当前仅演示模型可用，请到「设置 → 模型与供应商」添加"},
      {set_model(services, "m1", std::string("p9"), std::nullopt), "供应商不存在，可能已被删除"},
      {set_model(services, "m3", std::string("p1"), std::string(" medium ")),
       "模型「m3」不支持思考档位「medium」（可用：low / high）"},
      {set_model(services, "m1", std::string("p1"), std::string("medium")),
       "模型「m1」不支持思考档位「medium」（可用：low / high / max）"},
  };
  for (const auto& [reply, text] : refusals) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (AppError{AppErrorKind::BadRequest, text}));
  }
  // Compares pointers: the slot holds the very same model object, not an equal new one.
  EXPECT_EQ(model_slot_get(*rig.slot), kept);
  EXPECT_EQ(read_file(rig.shared_file()), before);

  // A level is recorded for the model; the provider becomes the active one.
  auto reply = set_model(services, "m3", std::string("p1"), std::string("high"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"service":"zel-model","current":"m3","provider":"One","active":"p1",)"
                           R"("persisted":true,"thoughtLevel":"high","note":"已切换到 m3"})");
  // The running client and the stored configuration are checked separately, since a switch has to
  // reach both.
  EXPECT_EQ(client_in(*rig.slot)->config().model, "m3");
  EXPECT_EQ(get_model_config(services, std::nullopt, false)["model"], "m3");
  // Blank level: the recorded one stays in force; "demo " is a provider model, named as the list
  // names it (without the space).
  reply = set_model(services, "m3", std::nullopt, std::string("  "));
  // The blank level is neither an error nor a reset; "high" from the call before still applies. No
  // provider was named either, so the active p1 was used.
  EXPECT_EQ((*reply)["thoughtLevel"], "high");
  reply = set_model(services, "demo ", std::nullopt, std::nullopt);
  ASSERT_TRUE(reply);
  // The model is in no provider's list and is accepted all the same, for the provider that is
  // active.
  EXPECT_EQ((*reply)["active"], "p1");
  EXPECT_EQ(client_in(*rig.slot)->config().model, "demo");
  // A model without levels takes any level.
  reply = set_model(services, "x", std::string("p2"), std::string("turbo"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["thoughtLevel"], "turbo");

  // Without a slot there is nowhere to put a model, so even the demo model is refused.
  services.slot.reset();
  EXPECT_EQ(set_model(services, "demo", std::nullopt, std::nullopt).error().text, "未启用模型槽");
}

// The choice takes effect in the running process even when it cannot be stored; the reply says so
// instead of failing.
TEST(ModelSelection, ASaveThatFailsStillSwitches) {
  ProviderRig rig;
  const auto services = rig.services();
  rig.write_shared(provider_json("p1", "One", "https://one.example/v1", "m1", kModels), "p1");
  const std::string before = read_file(rig.shared_file());
  ::chmod(rig.shared().c_str(), 0555);
  // Declared outside the block so that the reply outlives the size limit, which ends with the
  // block.
  AppResult<base::Json> reply;
  {
    // The directory's mode stops other users; the size limit stops the superuser as well.
    test_support::FileSizeLimit limit(16);
    reply = set_model(services, "m3", std::nullopt, std::nullopt);
  }
  ::chmod(rig.shared().c_str(), 0755);
  // The directory's mode has been restored by now, so a failed assertion cannot leave it
  // unwritable for the clean-up.
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["persisted"], false);
  EXPECT_EQ((*reply)["note"], "已切换，但保存失败，重启后会还原");
  EXPECT_EQ(client_in(*rig.slot)->config().model, "m3");
  // The failed save left no partial content behind; the old bytes are complete.
  EXPECT_EQ(read_file(rig.shared_file()), before);
  EXPECT_EQ(get_model_config(services, std::nullopt, false)["model"], "m1");  // as after a restart
}

}  // namespace
}  // namespace agent::app::model_selection_test
