// Saving and deleting providers: the form's rules in their order, each refusal leaving the file
// and the keys as they were; creation, update and rename; the deletion's hand-over of the active
// role, the references cleared in agent definitions and teams, and the model slot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/provider_form.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_rig.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/workbench/provider_writes.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/providers_store.hpp"

namespace agent::app::provider_writes_test {
namespace {

using provider_rig::ProviderRig;
using test_support::read_file;

// Exercises read_provider_form, set_model_config and delete_provider over a rig with a shared
// provider file, a key store and a model slot. A request without an id creates a provider and one
// with an id updates it; the new id is known only from the reply, so tests carry it on. Creation
// does not make a provider active, so tests set the active one in the file themselves before they
// look at the slot. This helper appends model items one by one, so the result is an array whatever
// nlohmann would make of the brace list.
base::Json models(std::initializer_list<base::Json> items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Gives an empty text when the save was refused, so a caller must check for emptiness before using
// the result as an id; a request with an id means an update.
std::string created_id(const AppResult<base::Json>& reply) {
  return reply ? (*reply)["id"].get<std::string>() : std::string();
}

TEST(ProviderForm, ModelItemsAreNormalised) {
  // The form is read on its own here, with no rig and nothing saved. It mixes values that are
  // cleaned up with values that are dropped.
  const base::Json request = {
      {"base_url", "  https://llm.example.org/v1// "},
      {"api_key_action", "keep"},
      {"models", models({{{"id", " m1 "},
                          {"reasoning_levels", {"max", "medium", "low", "high", "low"}},
                          {"input_types", {"text", "", "text", 5}},
                          {"capabilities", {"web_search"}},
                          {"reasoning_params", " {} "},
                          {"context_window", 64000},
                          {"max_output_tokens", -1},
                          {"reasoning", false}},
                         {{"id", "m2"}, {"enabled", false}, {"reasoning", true}}})}};
  const auto form = read_provider_form(request);
  ASSERT_TRUE(form) << form.error();
  // Spaces go first and then both trailing slashes, so a path can be appended to the address
  // without doubling the slash.
  EXPECT_EQ(form->base_url, "https://llm.example.org/v1");
  // The request names no kind, so this is the default. An empty kind is a different matter and is
  // refused, as the next test shows.
  EXPECT_EQ(form->kind, "openai");
  ASSERT_EQ(form->models.size(), 2u);
  const ModelEntry& m1 = form->models[0];
  EXPECT_EQ(m1.id, "m1");
  // The repeated "low" is dropped and the order is fixed by the reader: it is neither the
  // request's order nor the alphabet, which would put "high" first.
  EXPECT_EQ(m1.reasoning_levels, (std::vector<std::string>{"low", "high", "max", "medium"}));
  // The item itself says false. It has reasoning levels and parameters, though, and reads as true;
  // m2 says true, has neither, and reads as false.
  EXPECT_TRUE(m1.reasoning);
  // The empty text, the repeat and the number 5 are dropped without a refusal. A text that is not
  // a known type, such as "Text", does refuse the form.
  EXPECT_EQ(m1.input_types, std::vector<std::string>{"text"});
  EXPECT_EQ(m1.capabilities, std::vector<std::string>{"web_search"});
  EXPECT_EQ(m1.reasoning_params, "{}");
  EXPECT_EQ(m1.context_window, 64000u);
  // A limit of -1 reads as not set and does not refuse the form.
  EXPECT_FALSE(m1.max_output_tokens);
  EXPECT_FALSE(form->models[1].enabled);
  EXPECT_FALSE(form->models[1].reasoning);  // the item's own flag is not read

  // A lone model stands for an absent list.
  const auto lone = read_provider_form({{"base_url", "https://x"}, {"model", " x1 "}, {"models", "none"}});
  // "models" is a text and not an array, so it counts as absent and " x1 " becomes a single
  // enabled entry with its id trimmed.
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->models.size(), 1u);
  EXPECT_EQ(lone->models[0].id, "x1");
  EXPECT_TRUE(lone->models[0].enabled);
}

// Each request is refused with its text, and neither the file nor a key changes.
TEST(ProviderWrites, RefusalsLeaveFileAndKeysAlone) {
  ProviderRig rig;
  const auto services = rig.services();
  // The base for the requests below. Once it is saved, the name "One" is taken, and the order of
  // the cases builds on that.
  const base::Json one = {{"name", "One"},
                          {"base_url", "https://llm.example.org/v1"},
                          {"api_key_action", "set"},
                          {"api_key_value", "sk-one-key-12345"},
                          {"models", models({{{"id", "m1"}}, {{"id", "m2"}}})}};
  const std::string p1 = created_id(set_model_config(services, one));
  ASSERT_FALSE(p1.empty());
  const std::string before = read_file(rig.shared_file());
  const auto keys_before = rig.keys->keys;

  // Replaces top-level members only: a change to "models" swaps the whole list and does not merge
  // into it.
  const auto with = [&](base::Json changes) {
    base::Json request = one;
    for (auto& [key, value] : changes.items()) request[key] = value;
    return request;
  };
  // The cases also pin the order of the checks. Most keep the taken name "One" without an id and
  // still get the text of their own rule, so the form is read before the name is compared. The
  // timeout cases need the name "New", or the duplicate name would answer first. With p1's id, its
  // own name is no conflict. Model positions in the texts count from 1, so the third item is 第 3
  // 个.
  const std::pair<base::Json, std::string> cases[] = {
      {with({{"base_url", "   "}}), "base_url 不能为空"},
      {with({{"kind", "anthropic"}}), "暂不支持协议类型「anthropic」（当前仅 OpenAI 兼容端点）"},
      {with({{"kind", ""}}), "暂不支持协议类型「」（当前仅 OpenAI 兼容端点）"},
      {with({{"api_key_url", "ftp://keys"}}), "「获取 API Key」链接须以 http(s):// 开头"},
      {with({{"models", models({{{"id", "a"}}, {{"id", "b"}}, {{"id", "  "}}})}}), "第 3 个模型 ID 不能为空"},
      {with({{"models", models({{{"id", "a"}}, {{"id", "b"}}, "c"})}}), "第 3 个模型 ID 不能为空"},
      {with({{"models", models({{{"id", "m"}}, {{"id", "m"}}})}}), "模型「m」在清单中重复"},
      {with({{"models", models({{{"id", "m"}, {"input_types", {"Text"}}}})}}),
       "模型「m」的 input_types 含非法值「Text」"},
      {with({{"models", models({{{"id", "m"}, {"capabilities", {"vision"}}}})}}),
       "模型「m」的 capabilities 含非法值「vision」"},
      {with({{"models", models({{{"id", "m"}, {"reasoning_params", "{"}}})}}),
       "模型「m」的推理参数映射不是合法 JSON"},
      {with({{"models", models({{{"id", "m"}, {"reasoning_params", "[]"}}})}}),
       "模型「m」的推理参数映射必须是 {\"档位\":{参数}} 形式的 JSON 对象"},
      {with({{"models", base::Json::array()}, {"model", " "}}), "至少添加一个模型"},
      {with({{"id", "p-gone"}}), "供应商不存在，可能已被删除"},
      {with({{"name", " "}}), "名称不能为空"},
      {with({}), "名称「One」已存在，换一个"},
      {with({{"name", "New"}, {"timeout_ms", 4999}}), "超时时间需在 5000 – 300000 毫秒之间"},
      {with({{"name", "New"}, {"timeout_ms", 300001}}), "超时时间需在 5000 – 300000 毫秒之间"},
      {with({{"id", p1}, {"timeout_ms", 4999}}), "超时时间需在 5000 – 300000 毫秒之间"},
      {with({{"id", p1},
             {"models", models({{{"id", "m1"}, {"enabled", false}}, {{"id", "m2"}, {"enabled", false}}})}}),
       "至少保留一个启用的模型，当前清单已全部停用"},
  };
  for (const auto& [request, text] : cases) {
    const auto reply = set_model_config(services, request);
    // Stops at the first request that is accepted, because a save would change the file and make
    // the comparisons of the later cases meaningless.
    ASSERT_FALSE(reply) << request.dump();
    EXPECT_EQ(reply.error(), (AppError{AppErrorKind::BadRequest, text}));
    EXPECT_EQ(read_file(rig.shared_file()), before) << text;
    // The base request brings a key with action "set", so a creation that stored its key before
    // the checks were done would show here as a new entry.
    EXPECT_EQ(rig.keys->keys, keys_before) << text;
  }

  // The bounds themselves pass.
  EXPECT_TRUE(set_model_config(services, with({{"name", "Low"}, {"timeout_ms", 5000}})));
  EXPECT_TRUE(set_model_config(services, with({{"name", "High"}, {"timeout_ms", 300000}})));

  ProviderServices none = services;
  // Changes the copy only. With no shared directory there is no file to save to, and an otherwise
  // valid request gets this refusal.
  none.dirs.shared_dir.reset();
  EXPECT_EQ(set_model_config(none, with({{"name", "X"}})).error().text, "模型配置目录不可用");
}

TEST(ProviderWrites, CreateUpdateAndRename) {
  ProviderRig rig;
  const auto services = rig.services();
  const base::Json create = {
      {"name", " One "},
      {"base_url", "https://llm.example.org/v1/"},
      {"api_key_action", "keep"},
      {"api_key_value", "sk-one-key-12345"},
      {"temperature", 0.5},
      {"models", models({{{"id", "m1"}, {"enabled", false}}, {{"id", "m2"}}, {{"id", "m3"}}})}};
  const auto created = set_model_config(services, create);
  ASSERT_TRUE(created);
  const std::string id = (*created)["id"];
  EXPECT_TRUE(id.starts_with("p-"));
  // The name is trimmed to "One". The current model is m2 because m1, first in the list, is
  // disabled. The note speaks of switching over, since the new provider is not the active one.
  EXPECT_EQ(created->dump(), R"({"service":"zel-model","id":")" + id +
                                 R"(","current":"m2","provider":"One","persisted":true,)"
                                 R"("note":"已保存，切换到该配置后生效"})");
  // On creation the given key is stored even though the action is "keep". The key goes to the key
  // store under the provider's id, and the next check makes sure it is not in the shared file.
  EXPECT_EQ(rig.keys->keys.at(id), "sk-one-key-12345");
  EXPECT_EQ(read_file(rig.shared_file()).find("sk-one"), std::string::npos);
  // With true the view carries the key in full as "api_key", which is read further down; the last
  // check of this test passes false and reads the masked form.
  base::Json view = get_model_config(services, id, true);
  EXPECT_EQ(view["base_url"], "https://llm.example.org/v1");
  EXPECT_EQ(view["temperature"], 0.5);
  // No timeout was sent, so this is the default that creation fills in.
  EXPECT_EQ(view["timeout_ms"], 60000);
  EXPECT_EQ(view["active"], false);

  // An update with another key action keeps the key; disabling the default moves it on.
  base::Json update = create;
  update["id"] = id;
  update["name"] = "Two";
  update["api_key_action"] = "clear";
  update["api_key_value"] = "sk-ignored-999999";
  update["models"] = models({{{"id", "m1"}}, {{"id", "m2"}, {"enabled", false}}, {{"id", "m3"}}});
  // Removed to show that a field absent from an update keeps its stored value and is not reset.
  update.erase("temperature");
  const auto updated = set_model_config(services, update);
  ASSERT_TRUE(updated);
  // m2 was the current model and is now disabled, so the first enabled model in the list, m1,
  // takes its place.
  EXPECT_EQ((*updated)["current"], "m1");
  view = get_model_config(services, id, true);
  EXPECT_EQ(view["name"], "Two");
  EXPECT_EQ(view["api_key"], "sk-one-key-12345");
  EXPECT_EQ(view["temperature"], 0.5);  // carried over

  // Renaming onto another provider's name is allowed; creating with it is not.
  base::Json other = create;
  other["name"] = "Three";
  const std::string third = created_id(set_model_config(services, other));
  ASSERT_FALSE(third.empty());
  update["name"] = "Three";
  EXPECT_TRUE(set_model_config(services, update));
  EXPECT_EQ(set_model_config(services, other).error().text, "名称「Three」已存在，换一个");

  // "set" without a value clears the key.
  update["api_key_action"] = "set";
  update.erase("api_key_value");
  ASSERT_TRUE(set_model_config(services, update));
  // The entry itself is gone from the store, not left behind with an empty value.
  EXPECT_FALSE(rig.keys->keys.contains(id));
  // The masked form of a key that is not there is a single star.
  EXPECT_EQ(get_model_config(services, id, false)["api_key_masked"], "*");
}

TEST(ProviderWrites, TheActiveProviderTakesEffectAtOnce) {
  ProviderRig rig;
  const auto services = rig.services();
  const base::Json create = {{"name", "One"}, {"base_url", "https://one.example/v1"}, {"model", "m1"}};
  const std::string id = created_id(set_model_config(services, create));
  // Creation leaves the provider inactive, so its role is set straight in the file. The change is
  // made inside the callback, and the empty return value reports success.
  ASSERT_TRUE(update_providers_file(rig.shared(), *rig.keys,
                                    [&](ProviderFile& f) -> std::expected<void, std::string> {
                                      f.active = id;
                                      return {};
                                    }));
  base::Json update = create;
  update["id"] = id;
  update["base_url"] = "https://two.example/v1";
  const auto reply = set_model_config(services, update);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["note"], "已保存，立即生效");
  // The new client must be in the slot as soon as the save returns. The raw pointer is good only
  // while the slot keeps this model, so it is read before anything else is saved.
  auto* client = dynamic_cast<OpenAiClient*>(model_slot_get(*rig.slot).get());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().base_url, "https://two.example/v1");
}

TEST(ProviderWrites, DeletionHandsOverAndClearsReferences) {
  ProviderRig rig;
  auto services = rig.services();
  // Agents and teams are added to the services because deletion looks for references there; the
  // other tests in this file do without them.
  services.agents = load_agents_file(rig.root.path());
  services.teams = std::make_shared<TeamRegistry>(rig.root.path() / "teams");

  const auto create = [&](const std::string& name, const std::string& base_url) {
    return created_id(set_model_config(services, {{"name", name}, {"base_url", base_url}, {"model", "m1"}}));
  };
  const std::string first = create("First", "https://first.example/v1");
  const std::string second = create("Second", "https://second.example/v1");
  ASSERT_TRUE(update_providers_file(rig.shared(), *rig.keys,
                                    [&](ProviderFile& f) -> std::expected<void, std::string> {
                                      f.active = first;
                                      return {};
                                    }));

  AgentSpec helper;
  helper.name = "helper";
  helper.title = "Helper";
  // Agents and teams refer to a provider by its id, so the deletion of "first" has to find this
  // reference and the ones in the team below.
  helper.model = first;
  ASSERT_TRUE(services.agents->save_custom_agent(helper));
  TeamProfile team;
  team.id = "crew";
  team.name = "Crew";
  team.leader = TeamLeader{"Lead", "Leader", first, "Lead the crew."};
  team.members.push_back(Member::Inline{"m1", "Ann", "Writer", "Write.", {}, first});
  // Refers to another provider, so the clearing has to pass it by; the last checks make sure it is
  // still there.
  team.members.push_back(Member::Inline{"m2", "Bo", "Editor", "Edit.", {}, std::string("p-other")});
  ASSERT_TRUE(write_team_bundle(*services.teams, std::nullopt, team));

  // The built-in gateway provider stays.
  EXPECT_EQ(delete_provider(services, "builtin-vasko").error().text, "内置供应商不可删除");
  EXPECT_EQ(delete_provider(services, "p-none").error().text, "供应商不存在");

  // A provider that is not active: the active role and the slot stay.
  const auto kept_model = model_slot_get(*rig.slot);
  auto reply = delete_provider(services, second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"service":"zel-model","deleted":")" + second + R"(","active":")" + first +
                               R"(","note":"已删除"})");
  EXPECT_EQ(model_slot_get(*rig.slot), kept_model);

  // The active one: the first provider left takes over (the built-in gateway).
  reply = delete_provider(services, first);
  ASSERT_TRUE(reply);
  // "Second" was deleted above, so the built-in provider is what remains to take the active role.
  EXPECT_EQ((*reply)["active"], "builtin-vasko");
  EXPECT_EQ((*reply)["note"], "已删除，已自动切换到其他配置");
  // The agent itself stays and only its model reference is cleared. The same holds for the team's
  // leader and its first member below.
  EXPECT_FALSE(services.agents->find_custom_agent("helper")->model);
  const auto stored = team_bundle_profile(*services.teams, "crew");
  // Two checks for two layers: the read must succeed, and it must have found a profile.
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->leader.model);
  EXPECT_FALSE(std::get<Member::Inline>((*stored)->members[0]).model);
  EXPECT_EQ(std::get<Member::Inline>((*stored)->members[1]).model, "p-other");
  EXPECT_TRUE(model_slot_get(*rig.slot));
}

TEST(ProviderWrites, AHandOverToAProviderWithoutBaseUrlLeavesTheDemoModel) {
  ProviderRig rig;
  const auto services = rig.services();
  // Written straight to the file because the form refuses a blank base_url, so set_model_config
  // could not create p2. The last argument makes p1 the active one.
  rig.write_shared(
      provider_rig::provider_json("p1", "One", "https://one.example/v1", "m1", R"([{"id":"m1"}])") + "," +
          provider_rig::provider_json("p2", "Bare", "", "m1", R"([{"id":"m1"}])"),
      "p1");
  const auto reply = delete_provider(services, "p1");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["active"], "p2");
  // p2 becomes active although no client can be made for it. The slot then holds the demo model
  // and not the client of the deleted provider.
  EXPECT_TRUE(dynamic_cast<DemoModel*>(model_slot_get(*rig.slot).get()));
  // The quotes limit the search to the whole id as a JSON text, so it covers the provider's entry
  // and the active role alike.
  EXPECT_EQ(read_file(rig.shared_file()).find("\"p1\""), std::string::npos);
}

}  // namespace
}  // namespace agent::app::provider_writes_test
