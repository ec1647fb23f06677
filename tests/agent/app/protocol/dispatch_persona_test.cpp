// The expert and team commands through the request entry: the two scopes of save and remove, copy
// naming, the package size bound and duplicates, and the readiness counts of experts and teams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_rig.hpp"
#include "agent/app/protocol/dispatch_market_rig.hpp"
#include "base/json_writer.hpp"

namespace agent::app::dispatch_persona_test {
namespace {

using base::Json;
using dispatch_market_rig::MarketRig;
namespace fs = std::filesystem;

// Builds the exact reply of a refused request, for comparison as a whole string. The text is
// spliced in without escaping, so it must hold no quote, backslash or control character, or the
// expected reply would no longer be valid JSON.
std::string bad_request(const std::string& text) {
  return R"({"ok":false,"error":{"code":"bad_request","message":"bad request: )" + text + R"("}})";
}

// A complete JSON object kept as text: requests splice it in as the value of "profile" and add the
// brace that closes the command themselves.
const std::string kAnalyst = R"({"id":"x","name":"分析师","prompt":"你是分析师"})";

// A registered local workspace folder; its path as registered.
std::string add_workspace(MarketRig& rig, const std::string& name) {
  const fs::path folder = rig.dir.path() / name;
  fs::create_directories(folder);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and so compiles only in
  // a function returning void. A failed registration is reported here and the test runs on.
  EXPECT_TRUE(rig.app->workspaces->add_local_workspace_entry(folder.string(), name));
  return folder.string();
}

// The same id "x" is saved in the user scope and in a workspace, then removed from each. The
// replies tell the scopes apart: a workspace save adds "ws", and a workspace removal answers
// "removed" where the user scope answers "deleted".
TEST(DispatchExperts, SaveAndRemoveInBothScopes) {
  MarketRig rig;
  const std::string ws = add_workspace(rig, "proj");
  EXPECT_EQ(rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + "}"),
            R"({"ok":true,"data":{"saved":"x"}})");
  // The workspace reply echoes ws_root as sent, even spelt differently.
  const std::string spelt = ws + "/";
  EXPECT_EQ(
      rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + R"(,"ws_root":")" + spelt + R"("})"),
      R"({"ok":true,"data":{"saved":"x","ws":")" + spelt + R"("}})");
  // Looked up under the registered spelling, which shows that the path sent with a trailing slash
  // reached the same folder.
  EXPECT_TRUE(fs::exists(fs::path(ws) / ".agents" / "experts" / "x"));
  // A blank ws_root is refused instead of being read as an absent one, which would have saved the
  // expert in the user scope.
  for (const std::string blank : {"", "  "})
    EXPECT_EQ(
        rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + R"(,"ws_root":")" + blank + R"("})"),
        bad_request("目标位置不是已登记的工作空间"));

  // The workspace copy goes first. The user copy must outlive it, or the next removal, which names
  // no workspace, would answer not_found.
  EXPECT_EQ(rig.request(R"({"cmd":"remove_expert","id":"x","ws_root":")" + ws + R"("})"),
            R"({"ok":true,"data":{"removed":"x","skills":[]}})");
  EXPECT_EQ(rig.request(R"({"cmd":"remove_expert","id":"x"})"),
            R"({"ok":true,"data":{"deleted":"x","skills":[]}})");
  EXPECT_EQ(MarketRig::parse(rig.request(R"({"cmd":"remove_expert","id":"x"})"))["error"]["code"],
            "not_found");
}

TEST(DispatchExperts, DuplicateNamesAndImportBounds) {
  MarketRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + "}"),
            R"({"ok":true,"data":{"saved":"x"}})");
  // Each round duplicates the original "x", not the last copy. The first takes "x-copy"; while the
  // name is taken one more "-" is appended, so the third round ends at "x-copy--".
  for (const std::string copy : {"x-copy", "x-copy-", "x-copy--"})
    EXPECT_EQ(rig.request(R"({"cmd":"duplicate_expert","id":"x"})"),
              R"({"ok":true,"data":{"saved":")" + copy + R"("}})");
  // The source profile gives neither author nor version, so both values come from the duplication,
  // as does the suffix on the name.
  const Json copy = MarketRig::parse(rig.request(R"({"cmd":"get_expert","id":"x-copy"})"))["data"];
  EXPECT_EQ(copy["name"], "分析师（副本）");
  EXPECT_EQ(copy["author"], "我");
  EXPECT_EQ(copy["version"], "1.0.0");

  // Exactly 2 MiB of compact JSON passes the bound; one byte more does not.
  Json bundle = {{"format", "zel-expert-bundle/1"},
                 {"type", "expert"},
                 {"profile", {{"id", "big"}, {"name", "大"}, {"prompt", "p"}, {"description", ""}}},
                 {"files", Json::object()}};
  // Measured while the description is empty. Each 'd' is one byte and needs no escaping, so a
  // description of 2097152 - base_size characters brings the bundle to the bound exactly: a base
  // of 150 bytes would take 2097002 of them.
  const std::size_t base_size = base::write_json_value(bundle).size();
  bundle["profile"]["description"] = std::string(2097152 - base_size, 'd');
  ASSERT_EQ(base::write_json_value(bundle).size(), 2097152u);
  const auto import = [&](const Json& value, bool overwrite) {
    // The command wraps the bundle in further text, so a request carrying a bundle at the bound is
    // itself longer than 2 MiB. The bound therefore has to apply to the bundle and not to the
    // whole request.
    return rig.request(R"({"cmd":"import_expert","bundle":)" + value.dump() + R"(,"overwrite":)" +
                       (overwrite ? "true" : "false") + "}");
  };
  EXPECT_EQ(MarketRig::parse(import(bundle, false))["data"]["imported"], "big");
  // The id follows the "DUPLICATE:" prefix in the message. The same bundle passes on the next
  // line, where only the overwrite flag differs.
  EXPECT_EQ(import(bundle, false), bad_request("DUPLICATE:big"));
  EXPECT_EQ(MarketRig::parse(import(bundle, true))["data"]["imported"], "big");
  bundle["profile"]["description"] = std::string(2097152 - base_size + 1, 'd');
  // Overwriting is on, so the existing "big" cannot be what refuses this import; only the extra
  // byte can.
  EXPECT_EQ(import(bundle, true), bad_request("专家包超过 2MB 上限"));
}

// The binding answers the persona as the session now reports it; the assistant takes none.
TEST(DispatchExperts, BindingAnswersThePersonaAsTheSessionReportsIt) {
  MarketRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + "}"),
            R"({"ok":true,"data":{"saved":"x"}})");
  SessionMeta meta;
  meta.id = "s1";
  // The session is put straight into the store with nothing but an id, so the binding below works
  // on metadata that create_session did not write.
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  EXPECT_EQ(rig.request(R"({"cmd":"set_session_persona","session_id":"s1","persona":"expert:x"})"),
            R"({"ok":true,"data":{"kind":"expert","id":"x","name":"分析师","avatar":null,"invalid":null}})");
  // The expert exists and was bound just above, so the refusal comes from the session id alone.
  EXPECT_EQ(rig.request(R"({"cmd":"set_session_persona","session_id":"im-assistant","persona":"expert:x"})"),
            bad_request("助理会话不支持绑定专家"));
}

TEST(DispatchExperts, ReadinessCountsWhatIsNotReady) {
  MarketRig rig;
  ASSERT_EQ(
      rig.request(
          R"({"cmd":"save_expert","profile":{"id":"plain","name":"n","prompt":"p","tools":{"mode":"all"}}})"),
      R"({"ok":true,"data":{"saved":"plain"}})");
  EXPECT_EQ(
      rig.request(R"({"cmd":"expert_readiness","id":"plain"})"),
      R"({"ok":true,"data":{"id":"plain","skills":[],"connectors":[],"plugins":[],"unknown_tools":[],"missing":0}})");

  rig.connectors({{"db", MarketRig::tagged("mine")}});
  ASSERT_EQ(
      rig.request(
          R"({"cmd":"save_expert","profile":{"id":"wired","name":"n","prompt":"p","connectors":["db","ghost"]}})"),
      R"({"ok":true,"data":{"saved":"wired"}})");
  const Json wired = MarketRig::parse(rig.request(R"({"cmd":"expert_readiness","id":"wired"})"))["data"];
  // Index 1 is "ghost", as the rows keep the order in which the profile names the connectors.
  EXPECT_EQ(
      wired["connectors"][1],
      (Json{{"name", "ghost"}, {"status", "unconfigured"}, {"status_zh", "未配置"}, {"description", ""}}));
  // The profile names two connectors and no other dependency, so "db" is counted along with
  // "ghost": an entry in the configuration does not by itself make a connector ready.
  EXPECT_EQ(wired["missing"], 2);

  const std::string ws = add_workspace(rig, "proj");
  ASSERT_EQ(
      rig.request(R"({"cmd":"save_expert","profile":{"id":"local","name":"n","prompt":"p"},"ws_root":")" +
                  ws + R"("})"),
      R"({"ok":true,"data":{"saved":"local","ws":")" + ws + R"("}})");
  // Without ws_root only the user scope is searched, so an expert that exists just in a workspace
  // is not found.
  EXPECT_EQ(rig.request(R"({"cmd":"expert_readiness","id":"local"})"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: 专家 'local'"}})");
}

TEST(DispatchTeams, ReadinessAddsAbsentMembersExpertsAndTheLeadersModel) {
  MarketRig rig;
  using namespace team_rig;
  const auto save_team = [&](const TeamProfile& profile) {
    // A fatal failure in here leaves the lambda, not the test, which then goes on with the team
    // unsaved.
    ASSERT_TRUE(write_team_bundle(*rig.teams, std::nullopt, profile));
  };
  // A team needs one member at least; a leader model that no provider answers for counts once.
  TeamProfile solo = team("solo", {inline_member("w")});
  solo.leader.model = "no-such-provider";
  save_team(solo);
  const Json alone = MarketRig::parse(rig.request(R"({"cmd":"team_readiness","id":"solo"})"))["data"];
  // The inline member adds nothing, so the 1 is the leader's model alone.
  EXPECT_EQ(alone["missing"], 1);
  EXPECT_EQ(alone["absent"], Json::array());
  EXPECT_EQ(alone["members"], (Json{{{"id", "w"}, {"display", "名w · 头衔w"}}}));
  EXPECT_EQ(alone["roster"].size(), 1u);

  // An empty connector set leaves "ghost", which the analyst below needs, unconfigured.
  rig.connectors(Json::object());
  ASSERT_TRUE(save_expert_bundle(*rig.experts, std::nullopt, [] {
    ExpertProfile profile = expert("analyst");
    profile.connectors = {"ghost"};
    return profile;
  }()));
  save_team(
      team("crew", {inline_member("writer"), expert_member("a", "analyst"), expert_member("b", "deleted")}));
  const Json crew = MarketRig::parse(rig.request(R"({"cmd":"team_readiness","id":"crew"})"))["data"];
  // A brace list with one string builds an array of one, not a bare string. Both expert members
  // display the same text, so it is the members list, holding "a" and not "b", that shows which
  // one is absent.
  EXPECT_EQ(crew["absent"], (Json{"专家成员 · 顾问"}));
  EXPECT_EQ(crew["members"], (Json{{{"id", "writer"}, {"display", "名writer · 头衔writer"}},
                                   {{"id", "a"}, {"display", "专家成员 · 顾问"}, {"missing", 1}}}));
  // One for the connector that member "a" lacks and one for the absent member "b": 1 + 1 = 2.
  EXPECT_EQ(crew["missing"], 2);

  EXPECT_EQ(rig.request(R"({"cmd":"team_readiness","id":"gone"})"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'gone'"}})");
  EXPECT_EQ(rig.request(R"({"cmd":"team_readiness","id":"crew","ws_root":" "})"),
            bad_request("目标位置不是已登记的工作空间"));
  // Both pointers to the registry are cleared, the application's and the one the team methods
  // hold. The request is the one just refused for its blank workspace, so the new message shows
  // that the registry is checked before ws_root.
  rig.app->teams = nullptr;
  rig.app->team_methods.teams = nullptr;
  EXPECT_EQ(rig.request(R"({"cmd":"team_readiness","id":"crew","ws_root":" "})"),
            bad_request("专家团注册表未启用"));
}

// Binding personas on the application as the host builds it: the registries that the persona look-up
// reads are the ones the expert commands write.
TEST(DispatchPersonas, APersonaIsBoundOnceAndNamesAnUntitledSession) {
  dispatch_rig::DispatchRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + "}"),
            R"({"ok":true,"data":{"saved":"x"}})");
  const auto bind = [&](const std::string& id, const std::string& persona) {
    return rig.request(R"({"cmd":"set_session_persona","session_id":")" + id + R"(","persona":")" + persona +
                       "\"}");
  };
  // Gives nullopt for three cases alike: the load failed, the session does not exist, or it has no
  // title.
  const auto title_of = [&](const std::string& id) {
    const auto meta = rig.app->store->load_meta(id);
    return meta && *meta ? (*meta)->title : std::nullopt;
  };

  // A session created with a persona is named after it.
  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"born","persona":"expert:x"})"),
            R"({"ok":true,"data":{"session_id":"born"}})");
  EXPECT_EQ(title_of("born"), "分析师");
  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"ghost","persona":"team:nope"})"),
            bad_request("team「nope」不存在或档案无效，无法召唤"));

  ASSERT_EQ(rig.request(R"({"cmd":"create_session","id":"s1"})"),
            R"({"ok":true,"data":{"session_id":"s1"}})");
  const Json bound = MarketRig::parse(bind("s1", "expert:x"));
  ASSERT_EQ(bound["ok"], true) << bound;
  // The reply is the session's persona view as get_session_persona gives it.
  EXPECT_EQ(
      bound["data"],
      MarketRig::parse(rig.request(R"({"cmd":"get_session_persona","session_id":"s1"})"))["data"]["persona"]);
  EXPECT_EQ(bound["data"]["kind"], "expert");
  EXPECT_EQ(bound["data"]["id"], "x");
  EXPECT_EQ(bound["data"]["name"], "分析师");
  EXPECT_EQ(title_of("s1"), "分析师");
  // The metadata stores the reference as it was sent, not the resolved view with name and avatar.
  EXPECT_EQ(rig.app->store->load_meta("s1")->value().persona, "expert:x");
  // Bound once: the same persona again is refused too.
  EXPECT_EQ(bind("s1", "expert:x"), bad_request("该会话已绑定专家，不能更换或移除"));

  // A titled session keeps its title.
  ASSERT_EQ(rig.request(R"({"cmd":"create_session","id":"s2"})"),
            R"({"ok":true,"data":{"session_id":"s2"}})");
  ASSERT_EQ(
      MarketRig::parse(rig.request(R"({"cmd":"set_session_title","session_id":"s2","title":"我的"})"))["ok"],
      true);
  EXPECT_EQ(MarketRig::parse(bind("s2", "expert:x"))["ok"], true);
  EXPECT_EQ(title_of("s2"), "我的");

  EXPECT_EQ(bind("im-assistant", "expert:x"), bad_request("助理会话不支持绑定专家"));
  // "s2" is already bound by now, yet this answer and the next name the persona's own fault: its
  // form and its existence are checked before the rule that a session is bound once.
  EXPECT_EQ(bind("s2", "expert:"), bad_request("人设「expert:」无效：须为 expert:<id> 或 team:<id>"));
  EXPECT_EQ(bind("s2", "expert:nope"), bad_request("expert「nope」不存在或档案无效，无法召唤"));
  EXPECT_EQ(bind("unknown", "expert:x"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: session 'unknown'"}})");
}

// A session starts with a saved expert or team as its persona, or has one bound later; the
// persona's name becomes the title. Unknown ones are refused.
TEST(DispatchExperts, ASessionTakesASavedExpertOrTeamAsItsPersona) {
  MarketRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"save_expert","profile":)" + kAnalyst + "}"),
            R"({"ok":true,"data":{"saved":"x"}})");
  // The team is written directly to the rig's registry, so the binding below succeeds only if the
  // persona look-up reads that same registry.
  ASSERT_TRUE(
      write_team_bundle(*rig.teams, std::nullopt, team_rig::team("crew", {team_rig::inline_member("w")})));
  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"s1","persona":"expert:x"})"),
            R"({"ok":true,"data":{"session_id":"s1"}})");
  EXPECT_EQ(
      rig.request(R"({"cmd":"get_session_persona","session_id":"s1"})"),
      R"({"ok":true,"data":{"persona":{"kind":"expert","id":"x","name":"分析师","avatar":null,"invalid":null}}})");
  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"s2"})"),
            R"({"ok":true,"data":{"session_id":"s2"}})");
  // The binding answers the view directly under "data", while get_session_persona nests it under
  // "persona".
  EXPECT_EQ(MarketRig::parse(rig.request(
                R"({"cmd":"set_session_persona","session_id":"s2","persona":"team:crew"})"))["data"]["id"],
            "crew");
  const Json listed = MarketRig::parse(rig.request(R"({"cmd":"list_sessions"})"))["data"]["sessions"];
  std::vector<std::pair<std::string, std::string>> titles;
  for (const auto& session : listed) titles.emplace_back(session["id"], session["title"]);
  // Sorted by id, so the comparison does not depend on the order in which sessions are listed.
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::pair<std::string, std::string>>{{"s1", "分析师"}, {"s2", "增长团"}}));

  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"s3","persona":"expert:nobody"})"),
            bad_request("expert「nobody」不存在或档案无效，无法召唤"));
  // "s2" already has its team, but a persona that does not exist is still reported as such.
  EXPECT_EQ(rig.request(R"({"cmd":"set_session_persona","session_id":"s2","persona":"team:ghost"})"),
            bad_request("team「ghost」不存在或档案无效，无法召唤"));
}

}  // namespace
}  // namespace agent::app::dispatch_persona_test
