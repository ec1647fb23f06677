// The skill methods of the workbench's settings page and the skills step of the workspace scope.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skill_methods.hpp"
#include "skills_fixture.hpp"

namespace agent::app::skills_test {
namespace {

AppError bad(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

TEST(SkillMethods, RefusalsBeforeAndFromTheHub) {
  const SkillMethods none(nullptr);
  const auto not_ready = bad("技能功能未就绪，请重启应用");
  EXPECT_EQ(none.list_skill_details({}).error(), not_ready);
  EXPECT_EQ(none.set_skill_enabled("user", "x", true, {}).error(), not_ready);
  EXPECT_EQ(none.enable_all_workspace_skills({}).error(), not_ready);
  EXPECT_EQ(none.delete_skill("user", "x").error(), not_ready);
  EXPECT_EQ(none.reload_skills({}).error(), not_ready);

  SkillsFixture f;
  const SkillMethods methods(f.hub);
  EXPECT_EQ(methods.set_skill_enabled("plugin", "x", true, {}).error(), bad("未知的技能来源：plugin"));
  EXPECT_EQ(methods.set_skill_enabled("expert", "x", true, {}).error(),
            bad("专家自带技能随专家整体管理，更新或卸载专家时一并处理"));
  EXPECT_EQ(methods.set_skill_enabled("user", "ghost", true, {}).error(),
            bad("技能「ghost」不存在或无效，不可启停"));
  EXPECT_EQ(methods.delete_skill("workspace", "../../x").error(),
            bad("仅用户级技能可删除；工作空间技能请到所在目录删除"));
  EXPECT_EQ(methods.delete_skill("user", "a/b").error().kind, AppErrorKind::BadRequest);
}

TEST(SkillMethods, ScopeRootComesFromTheRequestTheSessionOrTheCurrentWorkspace) {
  SkillsFixture f;
  add_skill(f.ws_skills, "local", "l");
  const SkillMethods methods(f.hub);
  auto names = [&](const ScopeInputs& scope) {
    std::vector<std::string> out;
    const auto listed = methods.list_skill_details(scope);
    for (const auto& row : (*listed)["skills"]) out.push_back(row["name"]);
    return out;
  };
  const std::vector<std::string> with_ws = {"local", "create-expert", "create-skill", "create-team"};
  EXPECT_EQ(names({"   ", std::nullopt, f.workspace}), with_ws);
  EXPECT_EQ(names({std::nullopt, f.workspace, f.dir / "elsewhere"}), with_ws);
  EXPECT_EQ(names({f.workspace.string(), std::nullopt, std::nullopt}), with_ws);
  EXPECT_EQ(names({}).size(), 3u);

  EXPECT_EQ(
      *methods.set_skill_enabled("workspace", "local", false, {std::nullopt, std::nullopt, f.workspace}),
      base::Json({{"ok", true}}));
  EXPECT_EQ(*methods.enable_all_workspace_skills({f.workspace.string(), {}, {}}), base::Json({{"count", 1}}));
  EXPECT_EQ(*methods.enable_all_workspace_skills({}), base::Json({{"count", 0}}));
  EXPECT_EQ(*methods.reload_skills({}), base::Json({{"count", 3}}));
  EXPECT_EQ(*methods.reload_skills({f.workspace.string(), {}, {}}), base::Json({{"count", 4}}));
}

TEST(WorkspaceSkillRoots, ExpertSkillsOfAWorkspaceJoinItsScope) {
  SkillsFixture f;
  add_skill(f.workspace / ".agents/experts/auditor/skills", "audit", "a");
  std::filesystem::create_directories(f.workspace / ".agents/experts/bare");
  const auto experts = list_ws_expert_skill_dirs(f.workspace);
  ASSERT_EQ(experts.size(), 1u);
  ws_scope_skill_step(*f.hub, {{f.workspace, {experts[0].dir}}, {f.dir / "other", {}}});
  const auto found = f.hub->effective_skill("audit", f.workspace, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, SkillSource::Workspace);
  EXPECT_FALSE(f.hub->effective_skill("audit", f.dir / "other", std::nullopt));
}

}  // namespace
}  // namespace agent::app::skills_test
