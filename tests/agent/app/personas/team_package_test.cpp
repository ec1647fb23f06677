// Team packages between two data roots, and the save_team tool's create and update paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_package.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/personas/team_save_tool.hpp"
#include "base/json_writer.hpp"
#include "team_rig.hpp"

namespace agent::app::team_package_test {
namespace {

using namespace team_rig;

TEST(TeamPackage, ExportThenImportOnASecondRoot) {
  TeamRig here;
  here.save(expert("analyst"));
  ASSERT_TRUE(here.agents().save_custom_agent(custom_agent("helper", "帮忙")));
  TeamProfile profile =
      team("t", {inline_member("a", "m-a"), expert_member("b", "analyst"),
                 agent_member("c", "helper", "跑腿"), agent_member("d", "general-purpose"),
                 agent_member("e", "nowhere"), expert_member("f", "missing"), inline_member("g", "m-g")});
  profile.leader.model = "p1";
  here.save(profile);

  auto package = export_team_bundle(here.teams(), "t", here.experts(), here.agents());
  ASSERT_TRUE(package) << package.error().text;
  EXPECT_EQ((*package)["experts"].size(), 1u);
  EXPECT_EQ((*package)["inlined_agents"].dump(), R"(["helper"])");
  EXPECT_EQ((*package)["files"].dump(), "{}");
  const auto members = (*package)["profile"]["members"];
  EXPECT_EQ(members[2]["prompt"], "帮忙\n\n跑腿" + std::string(delivery_rules_text()));
  EXPECT_EQ(members[2]["model"], "m-custom");
  EXPECT_EQ(members[3]["agent"], "general-purpose");
  EXPECT_EQ(members[4]["agent"], "nowhere");
  EXPECT_EQ(export_team_bundle(here.teams(), "zz", here.experts(), here.agents()).error(),
            (AppError{AppErrorKind::NotFound, "团队 'zz'"}));

  TeamRig there;
  ExpertProfile mine = expert("analyst");
  mine.name = "本机版";
  // The second root keeps its own expert: only the first import installs the packaged one.
  TeamRig fresh;
  auto imported = import_team_bundle(fresh.teams(), *package, fresh.experts(), false);
  ASSERT_TRUE(imported) << imported.error().text;
  EXPECT_EQ(imported->id, "t");
  EXPECT_EQ(imported->notes, (std::vector<std::string>{"随包专家「analyst」已导入", "主理人专属模型已复位",
                                                       "成员「a」专属模型已复位", "成员「c」专属模型已复位",
                                                       "成员「g」专属模型已复位"}));
  EXPECT_EQ((*get_user_expert(fresh.experts(), "analyst"))->name, "分析师");
  auto stored = team_bundle_profile(fresh.teams(), "t");
  ASSERT_TRUE(stored && *stored);
  auto expected = decode_team_profile_value((*package)["profile"]);
  expected->leader.model.reset();
  for (auto& m : expected->members)
    if (auto* role = std::get_if<Member::Inline>(&m)) role->model.reset();
  EXPECT_EQ(**stored, *expected);

  there.save(mine);
  const auto before = tree(there.experts().root());
  auto again = import_team_bundle(there.teams(), *package, there.experts(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes.front(), "专家「analyst」本机已有，沿用本机版本");
  EXPECT_EQ(tree(there.experts().root()), before);
  EXPECT_EQ(import_team_bundle(there.teams(), *package, there.experts(), false).error(),
            (AppError{AppErrorKind::BadRequest, "DUPLICATE:t"}));
  EXPECT_TRUE(import_team_bundle(there.teams(), *package, there.experts(), true));
}

TEST(TeamPackage, RefusalsBeforeAndAfterTheExperts) {
  TeamRig rig;
  Json package = parse(
      R"({"format":"zel-expert-bundle/1","type":"expert","experts":[{"id":"x","name":"X","prompt":"p"}]})");
  EXPECT_EQ(import_team_bundle(rig.teams(), package, rig.experts(), false).error().text,
            "不是有效的专家团包（format/type 不符）");
  EXPECT_FALSE(fs::exists(rig.experts().root() / "x"));

  package["type"] = "team";
  package["experts"].push_back(7);
  package["profile"] = parse(R"({"id":"t","name":"n"})");
  const auto refused = import_team_bundle(rig.teams(), package, rig.experts(), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("包内团队档案无效：")) << refused.error().text;
  EXPECT_TRUE(fs::exists(rig.experts().root() / "x"));

  package["profile"]["leader"] = std::string(3 * 1024 * 1024, 'x');
  EXPECT_EQ(import_team_bundle(rig.teams(), package, rig.experts(), false).error().text,
            "专家团包超过 2MB 上限");
}

class SaveTeamTool : public testing::Test {
 protected:
  ToolOutput call(std::string_view json) {
    return agent::app::SaveTeamTool(rig_.teams_ptr()).save(parse(json));
  }
  std::string error_of(std::string_view json) {
    const ToolOutput out = call(json);
    EXPECT_FALSE(out.ok) << out.value.dump();
    return out.value.value("error", "");
  }
  TeamRig rig_;
};

constexpr std::string_view kCreate =
    R"({"action":"create","id":"t","name":" 团 ","leader":{"name":"王","title":"总","prompt":"派单"},)"
    R"("members":[{"mode":"inline","name":"A","prompt":"p"},{"mode":"expert","expert":"x"}]})";

TEST_F(SaveTeamTool, CreateWritesDefaultsAndRefusesAStoredId) {
  const ToolOutput out = call(kCreate);
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(
      out.value.dump(),
      R"({"saved":"t","name":"团","members":2,"version":"1.0.0","note":"已落盘并即时生效。召唤：＋ 菜单 → 专家团。"})");
  const TeamProfile stored = **team_bundle_profile(rig_.teams(), "t");
  EXPECT_EQ(stored.author, "我");
  EXPECT_EQ(member_id(stored.members[0]), "m1");
  EXPECT_EQ(member_id(stored.members[1]), "x");

  const auto before = tree(rig_.teams().root());
  EXPECT_EQ(error_of(kCreate), "团队「t」已存在；修改用 action=update");
  EXPECT_EQ(tree(rig_.teams().root()), before);
  // Only exactly "update" updates.
  EXPECT_EQ(error_of(R"({"action":"UPDATE","id":"t"})"), "团队「t」已存在；修改用 action=update");
  const ToolOutput fresh =
      call(R"({"action":"UPDATE","id":"u","name":"U","leader":{"name":"a","prompt":"b"},)"
           R"("members":[{"mode":"agent","agent":"explore"}]})");
  EXPECT_TRUE(fresh.ok) << fresh.value.dump();
  EXPECT_EQ((**team_bundle_profile(rig_.teams(), "u")).version, "1.0.0");
}

TEST_F(SaveTeamTool, UpdateKeepsWhatTheCallDoesNotGive) {
  TeamProfile profile = team("t", {inline_member("a"), expert_member("b", "x")});
  profile.avatar = "🚀";
  profile.tags = {"电商"};
  profile.leader.model = "p1";
  profile.version = "1.0.0";
  profile.author = "甲";
  rig_.save(profile);

  const ToolOutput out = call(R"({"action":"update","id":" t ","version":"1.1.0"})");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["members"], 2);
  profile.version = "1.1.0";
  EXPECT_EQ(**team_bundle_profile(rig_.teams(), "t"), profile);

  ASSERT_TRUE(
      call(
          R"({"action":"update","id":"t","leader":{"prompt":"新章程"},"members":[{"mode":"agent","agent":"explore"}]})")
          .ok);
  const TeamProfile changed = **team_bundle_profile(rig_.teams(), "t");
  EXPECT_EQ(changed.leader, (TeamLeader{"老王", "主理人", "p1", "新章程"}));
  EXPECT_EQ(changed.members.size(), 1u);
}

TEST_F(SaveTeamTool, FailuresAsATable) {
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += std::string(i ? "," : "") + R"({"mode":"inline","name":"n","prompt":"p"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"update","id":"t"})", "团队「t」不存在；新建用 action=create"},
      {R"({"action":"update","id":"Bad"})", "档案读取失败：bad request: 团队 id「Bad」非法"},
      {R"({"action":"create","id":"t","members":[{"mode":"inline"},{"name":"x"},{"mode":"agent","agent":"a"}]})",
       "2 个成员写法无效：mode 必填，inline 要 name/title/prompt，expert 要 expert，agent 要 agent"},
      {R"({"action":"create","id":"t","name":"n","leader":{"name":"a","prompt":"b"},"members":[)" + nine +
           "]}",
       "团队档案未保存：bad request: 成员数 9 超过上限 8"},
      {R"({"action":"create","id":"t","name":"n","leader":{"name":"a","prompt":"b"},"members":{}})",
       "团队档案未保存：bad request: 至少一名成员"},
      {R"([1,2])", "团队档案未保存：bad request: 团队 id「」无效（规则同专家 id）"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << args;
  EXPECT_FALSE(fs::exists(rig_.teams().root() / "t"));
}

TEST_F(SaveTeamTool, SpecNamesTheToolAndItsRequiredArguments) {
  const ToolSpec spec = agent::app::SaveTeamTool(rig_.teams_ptr()).spec();
  EXPECT_EQ(spec.name, "save_team");
  EXPECT_EQ(spec.parameters["required"].dump(), R"(["action","id","name","leader","members"])");
  EXPECT_EQ(spec.parameters["properties"]["action"]["description"],
            "create=新建（同名拒绝）；update=覆盖改既有自定义专家团（未提供的键保留原值）");
  EXPECT_EQ(spec.parameters["properties"]["members"]["items"]["required"].dump(), R"(["mode"])");
}

}  // namespace
}  // namespace agent::app::team_package_test
