// The model slot of the application as the host builds it, driven through the protocol entry: a
// switch of model or provider, an edit of the active provider and its deletion each decide which
// model the fake chat server is asked next; a deleted provider leaves no reference in the agent
// definitions or the teams; the computer_use tool looks at a page with the model a switch or an
// edit chose (in a headless Chromium it starts); and a turn worth remembering is followed by the
// extraction's own model call and its line in the extraction log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/provider_rig.hpp"
#include "agent/app/models/start_model.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/personas/team_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/core/tool.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_model_switch_test {
namespace {

using dispatch_rig::DispatchRig;

// Session s1 with a title, so that no turn of it asks the model for one.
void titled_session(DispatchRig& rig) {
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "已命名";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
}

// Two providers on the fake chat server, "p1" (models one-a, one-b) active; `first` goes before
// them in the file. And session s1.
void write_providers(DispatchRig& rig, const std::string& first = "") {
  titled_session(rig);
  const std::string url = rig.chat->base_url();
  std::string providers = first.empty() ? "" : first + ",";
  providers += provider_rig::provider_json("p1", "One", url, "one-a", R"([{"id":"one-a"},{"id":"one-b"}])") +
               "," + provider_rig::provider_json("p2", "Two", url, "two-a", R"([{"id":"two-a"}])");
  test_support::write_file(rig.root() / "config" / "providers.json",
                           R"({"providers":[)" + providers + R"(],"active":"p1"})");
}

// Sends a short message (too short to be remembered) into s1; the model the server was asked for
// it, or "" when the server was not asked.
std::string send_and_name_model(DispatchRig& rig) {
  const std::size_t before = rig.chat->requests().size();
  const base::Json reply = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"hi"})"));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
  const std::optional<std::string> asked = fakes::turn_request(rig.chat->bodies(), before);
  return asked ? DispatchRig::parse(*asked).value("model", "") : std::string();
}

base::Json data_of(DispatchRig& rig, const std::string& request) {
  const base::Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply;
  return reply["data"];
}

TEST(DispatchModelSwitch, TheNextTurnAsksTheModelJustChosen) {
  DispatchRig rig;
  write_providers(rig);
  EXPECT_EQ(send_and_name_model(rig), "fake");  // the model the host started with

  struct Step {
    const char* request;
    const char* note;
    const char* asked;  // "" : the offline demo model answers, the server is not asked
  };
  const Step steps[] = {
      {R"({"cmd":"set_model","model":"one-b"})", "已切换到 one-b", "one-b"},
      {R"({"cmd":"set_active_provider","id":"p2"})", "已切换到「Two」", "two-a"},
      {R"({"cmd":"set_model","model":"one-a","provider_id":"p1"})", "已切换到 one-a", "one-a"},
      {R"({"cmd":"set_model","model":"Demo"})", "已切换到演示模型", ""},
      {R"({"cmd":"set_active_provider","id":"p2"})", "已切换到「Two」", "two-a"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(data_of(rig, step.request)["note"], step.note) << step.request;
    EXPECT_EQ(send_and_name_model(rig), step.asked) << step.request;
  }
  EXPECT_EQ(data_of(rig, R"({"cmd":"list_providers"})")["current"], "two-a");
}

// Started on an explicit endpoint, the workbench's model list names the model each switch put in
// use (not the start model), and the next turn asks that model.
TEST(DispatchModelList, AfterASwitchTheListNamesTheModelInUse) {
  DispatchRig rig;
  write_providers(rig);
  const base::Json started = data_of(rig, R"({"cmd":"list_models"})");
  EXPECT_EQ(started["current"], "fake");
  EXPECT_EQ(started["baseUrl"], rig.chat->base_url());

  struct Step {
    const char* request;
    const char* current;
    const char* provider;
    const char* asked;  // "" : the offline demo model answers
  };
  const Step steps[] = {
      {R"({"cmd":"set_model","model":"one-b"})", "one-b", "One", "one-b"},
      {R"({"cmd":"set_active_provider","id":"p2"})", "two-a", "Two", "two-a"},
      {R"({"cmd":"set_model","model":"demo"})", "demo", "离线演示", ""},
      {R"({"cmd":"set_model","model":"one-a","provider_id":"p1"})", "one-a", "One", "one-a"},
  };
  for (const Step& step : steps) {
    data_of(rig, step.request);
    const base::Json listed = data_of(rig, R"({"cmd":"list_models"})");
    EXPECT_EQ(listed["current"], step.current) << step.request;
    EXPECT_EQ(listed["provider"], step.provider) << step.request;
    const auto& candidates = listed["candidates"];
    ASSERT_FALSE(candidates.empty()) << step.request;
    EXPECT_EQ(candidates.back()["model"], "demo") << step.request;
    EXPECT_EQ(send_and_name_model(rig), step.asked) << step.request;
  }
}

// The model the workbench started with on its explicit endpoint stays a choice: after a switch to a
// provider's model or to the demo model it is still listed, picking it back (as the settings' list
// does, without a provider) puts it in use again, and while it answers every list names it with its
// own endpoint and names no provider as the one in use, also after a restart. With and without a
// provider file whose active provider is another.
TEST(DispatchModelList, TheStartModelIsPickedBackAndNamedWithItsOwnSource) {
  for (const bool with_providers : {true, false}) {
    const std::string which = with_providers ? "with providers" : "without providers";
    DispatchRig rig;
    if (with_providers)
      write_providers(rig);
    else
      titled_session(rig);
    const std::string start_url = rig.chat->base_url();
    // The list's current model and provider, the provider marked in use ("" none), and whether the
    // start model is offered.
    const auto expect_listed = [&](const std::string& current, const std::string& provider,
                                   const std::string& in_use, const std::string& step) {
      const base::Json models = data_of(rig, R"({"cmd":"list_models"})");
      EXPECT_EQ(models["current"], current) << which << ": " << step;
      EXPECT_EQ(models["provider"], provider) << which << ": " << step;
      std::vector<std::string> offered;
      for (const auto& c : models["candidates"]) offered.push_back(c["model"].get<std::string>());
      EXPECT_NE(std::ranges::find(offered, "fake"), offered.end()) << which << ": " << step << " " << models;
      EXPECT_EQ(offered.back(), "demo") << which << ": " << step;
      const base::Json providers = data_of(rig, R"({"cmd":"list_providers"})");
      EXPECT_EQ(providers["current"], current) << which << ": " << step;
      std::string marked;
      for (const auto& p : providers["providers"])
        if (p["active"] == true) marked = p["id"].get<std::string>();
      EXPECT_EQ(marked, in_use) << which << ": " << step;
    };
    const auto pick_start = [&](const std::string& step) {
      const base::Json picked = data_of(rig, R"({"cmd":"set_model","model":"fake"})");
      EXPECT_EQ(picked["note"], "已切换到 fake") << which << ": " << step;
      // No file was saved for it.
      EXPECT_EQ(picked["persisted"], false) << which << ": " << step;
      EXPECT_EQ(send_and_name_model(rig), "fake") << which << ": " << step;
      expect_listed("fake", start_url, "", step + ", picked back");
    };

    expect_listed("fake", start_url, "", "at start");
    if (with_providers) {
      data_of(rig, R"({"cmd":"set_active_provider","id":"p2"})");
      expect_listed("two-a", "Two", "p2", "on p2");
      pick_start("from p2");
    }
    data_of(rig, R"({"cmd":"set_model","model":"demo"})");
    expect_listed("demo", "离线演示", "", "on demo");
    EXPECT_EQ(send_and_name_model(rig), "") << which;
    pick_start("from demo");
    if (with_providers) {
      // The pick back touched no provider's settings.
      const base::Json stored = data_of(rig, R"({"cmd":"get_model_config","id":"p2"})");
      EXPECT_EQ(stored["model"], "two-a") << stored;
    }
    rig.rebuild();
    expect_listed("fake", start_url, "", "after a restart");
  }
}

// A refused key sends the user where it was set: 智能体设置 for the model the workbench started
// with, the model settings for a provider's.
TEST(DispatchModelList, ARefusedKeyIsLookedForWhereItWasSet) {
  DispatchRig rig;
  write_providers(rig);
  const auto refused = [&rig] {
    rig.chat->answer(fakes::ScriptedAnswer().bytes(
        fakes::http_whole(401, "application/json", R"({"error":{"message":"bad key"}})")));
    const base::Json sent = data_of(rig, R"({"cmd":"send","session_id":"s1","text":"hi"})");
    EXPECT_EQ(sent["reason"], "error") << sent;
    return sent.value("final_text", std::string());
  };
  const std::string started = refused();
  EXPECT_NE(started.find(std::string(kStartKeyPlace)), std::string::npos) << started;
  EXPECT_EQ(started.find(std::string(kModelKeyPlace)), std::string::npos) << started;

  data_of(rig, R"({"cmd":"set_active_provider","id":"p1"})");
  const std::string chosen = refused();
  EXPECT_NE(chosen.find(std::string(kModelKeyPlace)), std::string::npos) << chosen;
}

TEST(DispatchModelSwitch, AnEditOfTheActiveProviderAppliesAtOnceAndOfAnotherOnlyWhenChosen) {
  DispatchRig rig;
  write_providers(rig);
  const std::string url = rig.chat->base_url();
  const base::Json other = data_of(rig, R"({"cmd":"set_model_config","id":"p2","base_url":")" + url +
                                            R"(","api_key_action":"keep","models":[{"id":"two-b"}]})");
  EXPECT_EQ(other["note"], "已保存，切换到该配置后生效");
  EXPECT_EQ(send_and_name_model(rig), "fake");

  const base::Json active = data_of(rig, R"({"cmd":"set_model_config","id":"p1","base_url":")" + url +
                                             R"(/","api_key_action":"keep","models":[{"id":"one-new"}]})");
  EXPECT_EQ(active["note"], "已保存，立即生效");
  EXPECT_EQ(active["current"], "one-new");
  EXPECT_EQ(send_and_name_model(rig), "one-new");
}

TEST(DispatchModelSwitch, DeletingTheActiveProviderHandsTheSlotOnAndClearsItsReferences) {
  struct Case {
    const char* name;
    bool gateway_without_url_first;  // the built-in provider, without a base URL, heads the list
    const char* active_after;
    const char* asked;  // "" : the offline demo model answers
  };
  const Case cases[] = {
      {"the next provider", false, "p2", "two-a"},
      {"the demo model", true, "builtin-vasko", ""},
  };
  for (const Case& c : cases) {
    DispatchRig rig;
    write_providers(rig, c.gateway_without_url_first
                             ? provider_rig::provider_json("builtin-vasko", "Vasko 网关", "", "m",
                                                           R"([{"id":"m"}])", R"(,"builtin":true)")
                             : "");
    AgentSpec helper;
    helper.name = "helper";
    helper.title = "Helper";
    helper.model = "p1";
    ASSERT_TRUE(rig.app->agents->save_custom_agent(helper)) << c.name;
    TeamProfile crew =
        team_rig::team("crew", {team_rig::inline_member("w", "p1"), team_rig::inline_member("x", "p2")});
    crew.leader.model = "p1";
    ASSERT_TRUE(write_team_bundle(*rig.app->teams, std::nullopt, crew)) << c.name;
    data_of(rig, R"({"cmd":"set_active_provider","id":"p1"})");
    EXPECT_EQ(send_and_name_model(rig), "one-a") << c.name;

    const base::Json deleted = data_of(rig, R"({"cmd":"delete_provider","id":"p1"})");
    EXPECT_EQ(deleted["active"], c.active_after) << c.name;
    EXPECT_EQ(deleted["note"], "已删除，已自动切换到其他配置") << c.name;
    EXPECT_EQ(send_and_name_model(rig), c.asked) << c.name;

    EXPECT_FALSE(rig.app->agents->find_custom_agent("helper")->model) << c.name;
    const auto stored = team_bundle_profile(*rig.app->teams, "crew");
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_FALSE((*stored)->leader.model) << c.name;
    EXPECT_FALSE(std::get<Member::Inline>((*stored)->members[0]).model) << c.name;
    EXPECT_EQ(std::get<Member::Inline>((*stored)->members[1]).model, "p2") << c.name;
  }
}

// The application's computer_use tool, called on a local page; the models the fake chat server was
// asked for as the vision model during the call (it answers "done" at the first look).
std::vector<std::string> look_at_page(DispatchRig& rig) {
  const std::filesystem::path page = rig.dir.path() / "page.html";
  test_support::write_file(page,
                           "<!DOCTYPE html><html><head><title>Start</title></head><body>你好</body></html>");
  rig.chat->script({R"({"action":"done","answer":"看到了"})"});
  const std::size_t before = rig.chat->requests().size();
  const std::shared_ptr<Tool> tool = rig.app->tools.get_tool("computer_use");
  EXPECT_TRUE(tool);
  if (!tool) return {};
  base::Json args = base::Json::object();
  args["url"] = page.string();
  args["goal"] = "看一眼页面";
  auto result =
      boost::asio::co_spawn(rig.runtime.executor(), tool->call(std::move(args), {}), boost::asio::use_future)
          .get();
  EXPECT_TRUE(result && result->ok) << (result ? result->value.dump() : std::string("no result"));
  const std::vector<std::string> models = rig.chat->models();
  return std::vector<std::string>(models.begin() + static_cast<std::ptrdiff_t>(before), models.end());
}

TEST(DispatchModelSwitch, ComputerUseLooksWithTheModelJustChosen) {
  ::unsetenv("ZEL_AGENT_VISION_MODEL");
  DispatchRig rig;
  write_providers(rig);
  using Asked = std::vector<std::string>;
  EXPECT_EQ(look_at_page(rig), Asked{"fake"});  // the model the host started with

  data_of(rig, R"({"cmd":"set_model","model":"one-b"})");
  EXPECT_EQ(look_at_page(rig), Asked{"one-b"});
  data_of(rig, R"({"cmd":"set_active_provider","id":"p2"})");
  EXPECT_EQ(look_at_page(rig), Asked{"two-a"});
  // An edit of the active provider applies to the next look.
  data_of(rig, R"({"cmd":"set_model_config","id":"p2","base_url":")" + rig.chat->base_url() +
                   R"(","api_key_action":"keep","models":[{"id":"two-new"}]})");
  EXPECT_EQ(look_at_page(rig), Asked{"two-new"});
}

TEST(DispatchExtraction, ATurnWorthRememberingIsExtractedWithTheModelInUse) {
  DispatchRig rig;
  write_providers(rig);
  data_of(rig, R"({"cmd":"set_model","model":"one-b"})");

  rig.chat->script({"好的，记住了"});
  const base::Json sent =
      data_of(rig, R"({"cmd":"send","session_id":"s1","text":"以后请一直用中文回答我的问题"})");
  ASSERT_EQ(sent["reason"], "completed") << sent;
  const std::uint64_t last = sent["new_events"].back()["seq"].get<std::uint64_t>();

  const std::filesystem::path log = rig.root() / "data" / "memories" / "extraction.log";
  ASSERT_TRUE(DispatchRig::until([&] { return test_support::read_file(log).ends_with("\n"); }))
      << "no extraction ran";
  const auto models = rig.chat->models();
  ASSERT_EQ(models, (std::vector<std::string>{"one-b", "one-b"}));  // the turn, then the extraction
  const std::string extraction_body = rig.chat->bodies()[1];
  EXPECT_NE(extraction_body.find("以后请一直用中文回答我的问题"), std::string::npos);
  EXPECT_NE(extraction_body.find("（空）"), std::string::npos);
  const std::string line = test_support::read_file(log);
  EXPECT_NE(line.find(" | s1 | seq 0.." + std::to_string(last) + " | nothing-to-save | 好的，记住了\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace agent::app::dispatch_model_switch_test
