// The slash menu's four groups, the names plug-in commands are offered under, and the agent rows.
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skills_fixture.hpp"
#include "agent/app/workbench/slash_menu.hpp"

namespace agent::app::skills_test {
namespace {

// Checks list_slash, which builds the menu from whichever services its inputs hold, and
// agent_menu_rows, which picks the agents to offer. Each menu test starts from empty inputs and
// fills in just the parts it needs; command and skill files are written before the call, since the
// menu is built from them. The groups are not independent: a name used by one kind decides how a
// plug-in command is named and whether a row of a later kind is marked as shadowed.
std::vector<std::string> names_in(const base::Json& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row["name"]);
  return names;
}

AgentSpec spec(std::string name, bool enabled = true) {
  AgentSpec s;
  s.name = std::move(name);
  s.title = "T";
  s.description = "D";
  s.enabled = enabled;
  return s;
}

TEST(SlashMenu, WithoutServicesOnlyTheBuiltinCommands) {
  // With no service at all the four groups are still there, three of them as empty arrays, so a
  // reader need not test for a missing key.
  const auto menu = list_slash(SlashMenuInputs{});
  EXPECT_EQ(
      menu.dump(),
      base::Json(
          {{"commands",
            {{{"name", "compact"},
              {"description", "压缩上下文：把较早对话总结成结构化摘要（可附关注点，如 /compact 保留结论）"}},
             {{"name", "plan"},
              {"description", "进入计划模式：只做调研与规划，不改文件（可附任务，如 /plan 重构登录页）"}}}},
           {"skills", base::Json::array()},
           {"subagents", base::Json::array()},
           {"mcp_prompts", base::Json::array()}})
          .dump());
}

TEST(SlashMenu, CommandsSkillsAndPluginNamesInOneScope) {
  SkillsFixture f;
  const auto locations = user_commands_locations(f.dir / "agent", std::nullopt);
  write_file(locations.commands_dir / "deploy.md", "---\ndescription: ship\n---\nx");
  // Takes the name of a built-in command, so the file is left out of the menu and of the snapshot
  // at the end.
  write_file(locations.commands_dir / "plan.md", "---\ndescription: mine\n---\nx");
  write_file(locations.commands_dir / "off.md", "off");
  ASSERT_TRUE(set_command_enabled(locations, (locations.commands_dir / "off.md").string(), false));
  // The description is blank and the body is not used in its place, so the row shows only the
  // suffix （工作区）.
  write_file(f.workspace / ".agents/commands/lint.md", "---\ndescription: \n---\nlint body");
  const auto ops = f.dir / "plugins/ops";
  const auto b = f.dir / "plugins/b";
  // Both plug-ins ship the same five commands. Four of the names are already used elsewhere, and
  // "sync" is free for the first plug-in to claim.
  for (const auto& root : {ops, b}) {
    write_file(root / "commands/deploy.md", "d");
    write_file(root / "commands/sync.md", "s");
    write_file(root / "commands/plan.md", "p");
    write_file(root / "commands/create-skill.md", "c");
    write_file(root / "commands/helper.md", "h");
  }
  add_skill(f.ws_skills, "audit", "a");
  add_skill(f.user_root, "off-skill", "o");
  ASSERT_TRUE(f.hub->set_skill_enabled(SkillSource::User, "off-skill", std::nullopt, false));

  SlashMenuInputs inputs;
  inputs.scope_root = f.workspace;
  inputs.commands = CommandServices{locations,
                                    [&] {
                                      return std::vector<InstalledPlugin>{{"ops", ops, true}, {"b", b, true}};
                                    },
                                    nullptr};
  inputs.skills = f.hub;
  inputs.agents = AgentMenuSnapshot{{spec("helper")}, {}, {}};
  const auto menu = list_slash(inputs);

  // A plug-in command gets its bare name only if that is free. deploy is a user command, plan is
  // built in, create-skill is a skill and helper an agent, so these four become b:… and ops:….
  // sync is free when b is handled, so b offers it bare and ops, coming later, has to use
  // ops:sync.
  EXPECT_EQ(names_in(menu["commands"]),
            (std::vector<std::string>{"compact", "plan", "deploy", "lint", "b:create-skill", "b:deploy",
                                      "b:helper", "b:plan", "sync", "ops:create-skill", "ops:deploy",
                                      "ops:helper", "ops:plan", "ops:sync"}));
  EXPECT_EQ(menu["commands"][2]["description"], "ship（自定义）");
  EXPECT_EQ(menu["commands"][3]["description"], "（工作区）");
  // Index 8 is the bare "sync". Its name no longer tells where it comes from, so the suffix names
  // plug-in b.
  EXPECT_EQ(menu["commands"][8]["description"], "（插件 b）");
  // off-skill is missing because it was disabled. The three create- skills are not written by this
  // test; they are there without any set-up in it.
  EXPECT_EQ(names_in(menu["skills"]),
            (std::vector<std::string>{"audit", "create-expert", "create-skill", "create-team"}));
  EXPECT_EQ(menu["skills"][1]["display"], "新建专家");
  EXPECT_EQ(menu["skills"][0]["source"], "workspace");
  EXPECT_EQ(names_in(menu["subagents"]), std::vector<std::string>{"helper"});

  // The turn's view: the same snapshot, the disabled and reserved commands left out.
  std::vector<std::string> snapshot;
  // The snapshot holds user and workspace commands only, with neither built-in nor plug-in ones.
  for (const auto& c : user_commands_snapshot(locations, f.workspace)) snapshot.push_back(c.name);
  EXPECT_EQ(snapshot, (std::vector<std::string>{"deploy", "lint"}));
}

TEST(SlashMenu, ExpertSessionMarksMountedSkills) {
  SkillsFixture f;
  const auto expert_root = f.dir / "experts/e1/skills";
  add_skill(expert_root, "own", "o");
  add_skill(f.user_root, "shared", "s");
  // Ties the skill directory to the expert's id. Its skills appear in the menu only when the
  // inputs name that expert, as the second half shows.
  f.hub->set_expert_skill_roots({{"e1", expert_root}});
  SlashMenuInputs inputs;
  inputs.skills = f.hub;
  inputs.session_given = true;
  inputs.expert_id = "e1";
  inputs.mounted_skills = {"shared"};
  auto skills = list_slash(inputs)["skills"];
  ASSERT_EQ(skills[0]["name"], "own");
  // The expert's own skill comes with the expert and is not marked; the mark is for skills mounted
  // from elsewhere.
  EXPECT_FALSE(skills[0].contains("mounted"));
  // The mark is a member that is present or absent, not one set to false, so the test is on
  // contains and not on the value.
  for (const auto& row : skills) EXPECT_EQ(row.contains("mounted"), row["name"] == "shared") << row.dump();

  inputs.expert_id.reset();  // a team persona: no expert skills, no marks
  skills = list_slash(inputs)["skills"];
  // mounted_skills still holds "shared" here, so it is the missing expert that turns the marks
  // off.
  EXPECT_EQ(std::count_if(skills.begin(), skills.end(), [](const auto& r) { return r.contains("mounted"); }),
            0);
  EXPECT_EQ(std::count_if(skills.begin(), skills.end(), [](const auto& r) { return r["name"] == "own"; }), 0);
}

// A row whose bare name an earlier kind of the turn's order takes says which kind, and the name
// written with its own kind; a custom command is never shadowed, a plug-in command has no written
// form, and a bare name that reads as a written kind cannot be reached as itself.
TEST(SlashMenu, RowsAnEarlierKindShadowsSayWhichAndTheirQualifiedName) {
  SkillsFixture f;
  const auto locations = user_commands_locations(f.dir / "agent", std::nullopt);
  // A subdirectory becomes a prefix with a colon: docs/find.md is offered as "docs:find" and
  // skill/lint.md as "skill:lint". The first then collides with a prompt, the second with the
  // written form of a skill name.
  for (const char* name : {"audit", "docs/find", "skill/lint"})
    write_file(locations.commands_dir / (std::string(name) + ".md"), "---\ndescription: c\n---\nx");
  add_skill(f.user_root, "audit", "a");
  add_skill(f.user_root, "helper", "h");
  SlashMenuInputs inputs;
  inputs.commands = CommandServices{locations, nullptr, nullptr};
  inputs.skills = f.hub;
  inputs.agents = AgentMenuSnapshot{{spec("helper"), spec("audit"), spec("free")}, {}, {}};
  inputs.mcp_prompts = base::Json::array({{{"name", "docs:find"}, {"server", "docs"}, {"prompt", "find"}},
                                          {{"name", "docs:other"}, {"server", "docs"}, {"prompt", "other"}}});
  const auto menu = list_slash(inputs);

  // {group, name} → {shadowed_by, qualified_name}; "" where the member is absent.
  const auto marks = [&](const std::string& group, const std::string& name) {
    for (const auto& row : menu[group])
      if (row["name"] == name)
        return std::pair<std::string, std::string>{row.value("shadowed_by", ""),
                                                   row.value("qualified_name", "")};
    return std::pair<std::string, std::string>{"(no row)", ""};
  };
  // "audit" exists as command, skill and agent: the command is unmarked, and both others name the
  // command, the earliest kind, as the one in their way. "helper" exists as skill and agent, so
  // there the skill wins. "skill:lint" reads as the skill "lint", hence "qualified" and no name to
  // offer instead.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"commands", "audit", "", ""},
      {"commands", "docs:find", "", ""},
      {"commands", "skill:lint", "qualified", ""},
      {"skills", "audit", "command", "skill:audit"},
      {"skills", "helper", "", ""},
      {"mcp_prompts", "docs:find", "command", "mcp:docs:find"},
      {"mcp_prompts", "docs:other", "", ""},
      {"subagents", "audit", "command", "agent:audit"},
      {"subagents", "helper", "skill", "agent:helper"},
      {"subagents", "free", "", ""},
  };
  for (const auto& [group, name, by, qualified] : cases)
    EXPECT_EQ(marks(group, name), (std::pair<std::string, std::string>{by, qualified}))
        << group << " " << name;
}

TEST(SlashMenu, AgentRowsKeepEnabledDelegableAndSessionMembers) {
  // One agent for each rule: a plain one, a team's member, a plug-in's agent and a disabled one.
  const std::vector<AgentSpec> specs = {spec("general"), spec("t__a"), spec("p1"), spec("off", false)};
  const std::vector<std::string> team = {"t__a"};
  const std::vector<std::string> plugins = {"p1"};
  // With false as the second argument the team's member is left out, and the disabled agent is
  // left out as well.
  EXPECT_EQ(names_in(agent_menu_rows(specs, false, team, std::nullopt, plugins)),
            (std::vector<std::string>{"general", "p1"}));
  // A given list of names limits the rows to those names. "off" is on the list but disabled, so
  // only t__a is left.
  const auto rows = agent_menu_rows(specs, true, team, std::vector<std::string>{"t__a", "off"}, plugins);
  EXPECT_EQ(rows.dump(), R"([{"name":"t__a","title":"T","description":"D","kind":"member"}])");
  // An empty list is not the same as nullopt: it allows no agent, while nullopt sets no limit.
  EXPECT_EQ(agent_menu_rows(specs, true, team, std::vector<std::string>{}, plugins).size(), 0u);
  // Without a limit the rows are general, t__a and p1, so index 2 is the plug-in's agent.
  EXPECT_EQ(agent_menu_rows(specs, true, team, std::nullopt, plugins)[2]["kind"], "plugin");
}

}  // namespace
}  // namespace agent::app::skills_test
