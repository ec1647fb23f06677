// The workbench's team requests over a data root with one registered workspace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_methods.hpp"
#include "base/utf8.hpp"
#include "team_rig.hpp"

namespace agent::app::team_methods_test {
namespace {

using namespace team_rig;

class TeamMethods : public testing::Test {
 protected:
  void SetUp() override {
    ws_ = rig_.add_workspace("w");
    rig_.save(expert("analyst"));
  }
  TeamServices services() {
    TeamServices s;
    s.teams = rig_.teams_ptr();
    s.experts = rig_.experts_ptr();
    s.agents = rig_.agents_ptr();
    s.resolve_workspace = [this](std::string_view ws_root) -> AppResult<std::optional<fs::path>> {
      if (base::trim_unicode_space(ws_root).empty()) return std::optional<fs::path>();
      if (fs::path(ws_root) == ws_.root) return std::optional<fs::path>(ws_.root);
      return std::unexpected(AppError{AppErrorKind::BadRequest, "目标位置不是已登记的工作空间"});
    };
    s.canonical_root = [](const fs::path& p) { return fs::canonical(p).string(); };
    s.market_install_info = [](std::string_view type, std::string_view id) -> std::optional<std::string> {
      if (type == "expert" && id == "t") return "m1";
      return std::nullopt;
    };
    return s;
  }
  agent::app::TeamMethods methods() { return agent::app::TeamMethods(services()); }

  TeamRig rig_;
  RegisteredWorkspaceRoot ws_;
};

TEST_F(TeamMethods, ListAndGetShowRostersScopesAndMarkets) {
  rig_.save(
      team("t", {inline_member("a"), expert_member("b", "analyst", "看数"), expert_member("c", "gone")}));
  rig_.save(team("w", {agent_member("g", "general-purpose")}), ws_.root);
  write_file(rig_.teams().root() / "broken/meta.json", "{}");

  const Json list = *methods().list_teams();
  ASSERT_EQ(list["teams"].size(), 3u);
  EXPECT_EQ(list["teams"][0]["id"], "w");
  EXPECT_EQ(list["teams"][0]["ws"], ws_.canonical);
  EXPECT_EQ(
      list["teams"][0]["roster"].dump(),
      R"([{"id":"g","display":"代理成员 · 执行","type":"w__g","source":"general-purpose","brief":""}])");
  EXPECT_EQ(list["teams"][1]["roster"].dump(), "[]");
  EXPECT_TRUE(list["teams"][1].contains("invalid"));
  const Json& t = list["teams"][2];
  EXPECT_FALSE(t.contains("ws"));
  EXPECT_EQ(t["market"], "m1");
  EXPECT_EQ(
      t["roster"].dump(),
      R"([{"id":"a","display":"名a · 头衔a","type":"t__a","source":"inline","brief":""},)"
      R"({"id":"b","display":"专家成员 · 顾问","type":"t__b","source":"expert","brief":"看数","expert_id":"analyst",)"
      R"("expert_name":"分析师"},{"absent":["专家成员 · 顾问"]}])");

  EXPECT_EQ(*methods().get_team("t", std::nullopt), t);
  EXPECT_EQ(methods().get_team("w", std::nullopt).error(), (AppError{AppErrorKind::NotFound, "团队 'w'"}));
  EXPECT_EQ((*methods().get_team("w", ws_.root.string()))["ws"], ws_.canonical);
  EXPECT_EQ(methods().get_team("t", "  ").error().text, "目标位置不是已登记的工作空间");
}

TEST_F(TeamMethods, DuplicateRemoveAndTheRuntimeTeamFollow) {
  TeamProfile profile = team("t", {inline_member("a", "m-a")});
  profile.leader.model = "p1";
  rig_.save(profile);
  rig_.save(team("t-copy", {inline_member("a")}));
  EXPECT_EQ(methods().duplicate_team("t", std::nullopt)->dump(), R"({"saved":"t-copy-"})");
  const TeamProfile copy = **team_bundle_profile(rig_.teams(), "t-copy-");
  EXPECT_EQ(copy.name, "增长团（副本）");
  EXPECT_EQ(copy.leader.model, std::nullopt);
  EXPECT_EQ(std::get<Member::Inline>(copy.members[0]).model, "m-a");
  EXPECT_EQ(rig_.agents().runtime_team_agents().size(), 3u);

  // In a workspace the lookups fall back to the user level and the copy lands in the workspace.
  EXPECT_EQ(methods().duplicate_team("t", ws_.root.string())->dump(), R"({"saved":"t-copy--"})");
  EXPECT_TRUE(fs::is_directory(workspace_teams_dir(ws_.root) / "t-copy--"));
  EXPECT_EQ(methods().duplicate_team("zz", std::nullopt).error(),
            (AppError{AppErrorKind::NotFound, "团队 'zz'"}));

  EXPECT_EQ(methods().remove_team("t-copy-", std::nullopt)->dump(), R"({"deleted":"t-copy-"})");
  EXPECT_EQ(methods().remove_team("t-copy-", std::nullopt).error(),
            (AppError{AppErrorKind::NotFound, "团队 't-copy-'"}));
  EXPECT_EQ(rig_.agents().runtime_team_agents().size(), 3u);  // t, t-copy and the workspace's t-copy--
}

TEST_F(TeamMethods, MissingRegistriesAreRefusedInOrder) {
  TeamServices none = services();
  none.teams.reset();
  const agent::app::TeamMethods without_teams(none);
  EXPECT_EQ(without_teams.list_teams().error().text, "专家团注册表未启用");
  EXPECT_EQ(without_teams.export_team("t").error().text, "专家团注册表未启用");
  EXPECT_EQ(without_teams.remove_team("t", "  ").error().text, "目标位置不是已登记的工作空间");
  TeamServices no_agents = services();
  no_agents.agents.reset();
  rig_.save(team("t", {inline_member("a")}));
  EXPECT_EQ(agent::app::TeamMethods(no_agents).export_team("t").error().text, "子智能体注册表未启用");
  TeamServices no_experts = services();
  no_experts.experts.reset();
  EXPECT_EQ(agent::app::TeamMethods(no_experts).import_team(Json::object(), false).error().text,
            "专家注册表未启用");
}

TEST_F(TeamMethods, ExportImportRoundTripThroughTheRequests) {
  rig_.save(team("t", {expert_member("b", "analyst")}));
  const Json bundle = *methods().export_team("t");
  ASSERT_TRUE(methods().remove_team("t", std::nullopt));
  EXPECT_EQ(methods().import_team(bundle, false)->dump(),
            R"({"imported":"t","notes":["专家「analyst」本机已有，沿用本机版本"]})");
  EXPECT_EQ(rig_.agents().runtime_team_agents().front().name, "t__b");
}

}  // namespace
}  // namespace agent::app::team_methods_test
