// A workspace's expert (or team) of the same id as the user's shadows it in that workspace's
// sessions: the listing marks both rows, and a session made from either row speaks as the one the
// user picked, its turns given that one's prompt; a request naming no layer works as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_shadowed_persona_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// A registered and selected workspace folder; its path.
std::string selected_workspace(DispatchRig& rig) {
  const fs::path folder = rig.dir.path() / "repo";
  fs::create_directories(folder);
  rig.data(Json{{"cmd", "add_local_workspace"}, {"path", folder.string()}, {"name", "仓库"}}.dump());
  const Json listed = rig.data(R"({"cmd":"list_workspaces"})");
  // The id needed for selecting is read from the listing, by matching the same path string that
  // was registered. A row without a path reads as empty and is passed over.
  for (const Json& ws : listed["workspaces"])
    if (ws.value("path", "") == folder.string())
      rig.data(Json{{"cmd", "select_workspace"}, {"id", ws["id"]}}.dump());
  return folder.string();
}

// Both layers save under this one id and differ in name and prompt alone, so a name or prompt
// found later tells which layer was used.
Json expert(const std::string& name, const std::string& prompt) {
  return {{"id", "twin-expert"}, {"name", name}, {"prompt", prompt}};
}

// The system text the model was given in the session's turn.
std::string prompt_of_turn(DispatchRig& rig, const std::string& session) {
  // The session id makes the text unique to this turn. The fake server's recorded bodies are
  // searched by it, and earlier sessions' turns are among them.
  const std::string text = "你好（" + session + "）";
  rig.chat->script({"好"});
  EXPECT_EQ(DispatchRig::parse(
                rig.request(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump()))["ok"],
            true);
  for (const std::string& body : rig.chat->bodies())
    if (body.find(text) != std::string::npos) return body;
  // An empty result makes a check that a prompt is present fail, but lets a check that one is
  // absent pass, which is why callers look for the expected prompt too.
  return {};
}

TEST(DispatchShadowedPersona, BothRowsAreMarkedAndASessionSpeaksAsTheLayerPicked) {
  DispatchRig rig;
  const std::string ws = selected_workspace(rig);
  rig.data(Json{{"cmd", "save_expert"}, {"profile", expert("用户的专家", "你是用户层的人设")}}.dump());
  // With ws_root the expert is saved in the workspace's layer; the save above, without it, went to
  // the user's.
  rig.data(
      Json{{"cmd", "save_expert"}, {"profile", expert("仓库的专家", "你是仓库层的人设")}, {"ws_root", ws}}
          .dump());

  const Json listed = rig.data(R"({"cmd":"list_experts"})");
  // The workspace's twin is not merged into the user's list: it sits in its workspace's own group.
  // The user's row names the shadowing workspaces, the workspace's row names the layer it shadows.
  ASSERT_EQ(listed["experts"].size(), 1u) << listed;
  EXPECT_EQ(listed["experts"][0]["shadowed_by"], Json::array({"仓库"})) << listed;
  for (const Json& group : listed["workspaces"]) {
    if (group["name"] != "仓库") continue;
    ASSERT_EQ(group["entries"].size(), 1u) << listed;
    EXPECT_EQ(group["entries"][0]["shadows"], "user") << listed;
  }

  struct Case {
    const char* session;
    Json request;  // beside the id
    const char* title;
    const char* prompt;
    // The other layer's prompt, which must not reach the model.
    const char* other;
  };
  // The first two cases differ only in the layer and must give different experts. The third names
  // none and gets the workspace's, the one that shadows.
  const Case cases[] = {
      {"from-user-row",
       {{"persona", "expert:twin-expert"}, {"persona_layer", "user"}},
       "用户的专家",
       "你是用户层的人设",
       "你是仓库层的人设"},
      {"from-ws-row",
       {{"persona", "expert:twin-expert"}, {"persona_layer", "workspace"}},
       "仓库的专家",
       "你是仓库层的人设",
       "你是用户层的人设"},
      {"no-layer", {{"persona", "expert:twin-expert"}}, "仓库的专家", "你是仓库层的人设", "你是用户层的人设"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // A copy, since the table is const and the command and id are added here.
    Json request = c.request;
    request["cmd"] = "create_session";
    request["id"] = c.session;
    rig.data(request.dump());
    const Json persona = rig.data(Json{{"cmd", "get_session_persona"}, {"session_id", c.session}}.dump());
    EXPECT_EQ(persona["persona"]["name"], c.title) << persona;
    const std::string body = prompt_of_turn(rig, c.session);
    EXPECT_NE(body.find(c.prompt), std::string::npos) << body.substr(0, 600);
    EXPECT_EQ(body.find(c.other), std::string::npos) << body.substr(0, 600);
  }
  // Bound later, the same.
  rig.data(R"({"cmd":"create_session","id":"bound-later"})");
  // The user's layer is the telling choice: without a layer the workspace's expert would be taken,
  // so a layer ignored by this command would show in the prompt.
  rig.data(
      R"({"cmd":"set_session_persona","session_id":"bound-later","persona":"expert:twin-expert","persona_layer":"user"})");
  EXPECT_NE(prompt_of_turn(rig, "bound-later").find("你是用户层的人设"), std::string::npos);
  // A layer other than the two known ones is refused with an error, not treated as if none had
  // been given.
  EXPECT_EQ(
      DispatchRig::parse(rig.request(
          R"({"cmd":"create_session","id":"odd","persona":"expert:twin-expert","persona_layer":"both"})"))
          ["error"]["message"],
      "bad request: 人设层「both」无效：须为 user 或 workspace");

  // Teams follow the same rule.
  TeamProfile mine = team_rig::team("twin-team", {team_rig::inline_member("w")});
  mine.name = "用户的团队";
  // Copied after the id and member are set, so the two teams differ in name alone.
  TeamProfile theirs = mine;
  theirs.name = "仓库的团队";
  // No folder writes to the user's layer, the workspace's path to that workspace's.
  ASSERT_TRUE(write_team_bundle(*rig.app->teams, std::nullopt, mine));
  ASSERT_TRUE(write_team_bundle(*rig.app->teams, fs::path(ws), theirs));
  const Json teams = rig.data(R"({"cmd":"list_teams"})")["teams"];
  // Unlike experts, both teams come in one flat list, where the "ws" key tells the workspace's row
  // from the user's.
  ASSERT_EQ(teams.size(), 2u) << teams;
  for (const Json& row : teams) {
    if (row.contains("ws"))
      EXPECT_EQ(row["shadows"], "user") << row;
    else
      EXPECT_EQ(row["shadowed_by"].size(), 1u) << row;
  }
  // The sessions are "team-user" and "team-workspace"; the bound name is checked, and no turn is
  // run.
  for (const auto& [layer, name] : {std::pair{"user", "用户的团队"}, std::pair{"workspace", "仓库的团队"}}) {
    const std::string id = std::string("team-") + layer;
    rig.data(
        Json{{"cmd", "create_session"}, {"id", id}, {"persona", "team:twin-team"}, {"persona_layer", layer}}
            .dump());
    EXPECT_EQ(rig.data(Json{{"cmd", "get_session_persona"}, {"session_id", id}}.dump())["persona"]["name"],
              name)
        << layer;
  }
}

}  // namespace
}  // namespace agent::app::dispatch_shadowed_persona_test
