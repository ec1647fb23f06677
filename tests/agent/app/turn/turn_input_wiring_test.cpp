// What a typed slash line becomes on the application as the host builds it: a sub-agent, a plug-in
// command and a connector prompt each reach the model in their wrapper, the slash menu offers a
// session the sub-agents its turn may hand work to, a pick of a shadowed name reaches what was
// picked, and a rebuild tidies the attachment folders.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/personas/team_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/office/office_fixtures.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/test_files.hpp"

namespace agent::app::turn_input_wiring_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// The names of the sub-agent rows of the session's slash menu, and whether any is a team member.
struct SubagentRows {
  std::vector<std::string> names;
  bool member = false;
};

class WiringTurnInput : public ::testing::Test {
 protected:
  // Memory off: no extraction run after a turn sends a model request of its own between the turns
  // these cases read.
  WiringTurnInput() { ok(R"({"cmd":"set_memory_config","enabled":false})"); }
  ~WiringTurnInput() override {
    boost::asio::co_spawn(rig.runtime.executor(), rig.app->shutdown(), boost::asio::use_future).get();
  }

  Json ok(const std::string& request) {
    const Json reply = DispatchRig::parse(rig.request(request));
    EXPECT_EQ(reply.value("ok", false), true) << request << " → " << reply.dump();
    return reply.value("data", Json());
  }

  // Sends `text` into the session and answers what the model was given as the user's input.
  std::string model_input(const std::string& session, const std::string& text) {
    const std::size_t before = rig.chat->bodies().size();
    ok(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
    const std::optional<std::string> asked = fakes::turn_request(rig.chat->bodies(), before);
    if (!asked) return "(no model request)";
    return fakes::last_user_message(*asked).text;
  }

  // Adds the connector test server under "everything", started by `args` (the server's own by
  // default), and waits until the slash menu offers its prompt.
  void connect_everything(std::vector<std::string> args) {
    const Json server = {
        {"type", "stdio"}, {"command", hub_test::node_program()}, {"args", args}, {"enabled", true}};
    ok(Json{{"cmd", "add_mcp_server"}, {"name", "everything"}, {"config", server}}.dump());
    const auto prompt_offered = [&] {
      const Json menu = ok(R"({"cmd":"list_slash"})");
      return std::ranges::any_of(menu.at("mcp_prompts"), [](const Json& row) {
        return row.at("name") == "everything:simple-prompt";
      });
    };
    ASSERT_TRUE(DispatchRig::until(prompt_offered));
  }

  SubagentRows subagents(const std::string& session) {
    SubagentRows rows;
    const Json menu = ok(Json{{"cmd", "list_slash"}, {"session_id", session}}.dump());
    for (const Json& row : menu.at("subagents")) {
      rows.names.push_back(row.at("name").get<std::string>());
      rows.member = rows.member || row.at("kind") == "member";
    }
    std::ranges::sort(rows.names);
    return rows;
  }

  DispatchRig rig{dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live};
};

TEST_F(WiringTurnInput, SlashLinesReachTheModelInTheirWrappers) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  // A plug-in imported from its package, with a setting its command's body names.
  const fs::path kit = rig.dir.path() / "kit.zip";
  const Json manifest = {{"name", "kit"}, {"version", "1.0.0"}, {"userConfig", {{{"key", "who"}}}}};
  office_test::write_zip(
      kit, {{"zel-plugin/plugin.json", manifest.dump()},
            {"commands/greet.md", "---\ndescription: 问候\n---\n向 ${user_config.who} 问好：$ARGUMENTS\n"}});
  const Json applied =
      ok(Json{{"cmd", "import_plugin_apply"}, {"path", kit.string()}, {"inputs", {{"who", "小王"}}}}.dump());
  ASSERT_EQ(applied.value("ok", false), true) << applied.dump();

  // The connector test server, connected.
  connect_everything({hub_test::everything_script(), "stdio"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(ok(R"({"cmd":"create_session","id":"s1"})").value("session_id", ""), "s1");

  struct Case {
    std::string typed;
    std::string prefix;  // the start of what the model is given
    std::string suffix;  // and its end
  };
  const std::vector<Case> cases = {
      {"/general-purpose 查一下天气", "[用户委派子智能体 ",
       "] 请使用 task 工具把下方事项委派给该子智能体执行（subagent_type=\"general-purpose\"，事项原文作为 "
       "prompt 传入），完成后向用户汇报结果。\n\n事项：查一下天气"},
      {"/greet 大家", "[用户调用插件命令 /greet]\n向 小王 问好：大家", ""},
      {"/everything:simple-prompt 整理一下",
       "[用户调用 MCP 提示词 everything:simple-prompt，请按其模板继续执行]\n"
       "<mcp-prompt name=\"everything:simple-prompt\">\nThis is a simple prompt without arguments.\n"
       "</mcp-prompt>\n\n用户指令：整理一下",
       ""},
      // Written with its kind, the prompt is taken as a connector prompt whatever else bears its name.
      {"/mcp:everything:simple-prompt 整理一下",
       "[用户调用 MCP 提示词 everything:simple-prompt，请按其模板继续执行]\n"
       "<mcp-prompt name=\"everything:simple-prompt\">\nThis is a simple prompt without arguments.\n"
       "</mcp-prompt>\n\n用户指令：整理一下",
       ""},
      // Names that match nothing go on as typed.
      {"/nobody 在吗", "/nobody 在吗", ""},
  };
  for (const Case& c : cases) {
    const std::string given = model_input("s1", c.typed);
    EXPECT_TRUE(given.starts_with(c.prefix) && given.ends_with(c.suffix)) << c.typed << " → " << given;
    if (c.suffix.empty()) {
      EXPECT_EQ(given, c.prefix) << c.typed;
    }
  }
}

// A connector prompt typed without arguments is asked with an empty arguments object, as the
// protocol's schema has it (strict servers refuse a prompts/get without one).
TEST_F(WiringTurnInput, AConnectorPromptTypedBareIsAskedWithAnEmptyArgumentsObject) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const fs::path log = rig.dir.path() / "client.jsonl";
  connect_everything({(hub_test::npm_fixtures() / "record_stdin.mjs").string(), log.string(),
                      hub_test::node_program(), hub_test::everything_script(), "stdio"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(ok(R"({"cmd":"create_session","id":"s1"})").value("session_id", ""), "s1");
  EXPECT_NE(model_input("s1", "/everything:simple-prompt").find("This is a simple prompt"),
            std::string::npos);

  // The recorder has written what it forwarded before the server answered.
  std::optional<Json> asked;
  const std::string recorded = test_support::read_file(log);
  for (std::size_t start = 0, lf = recorded.find('\n'); lf != std::string::npos;
       start = lf + 1, lf = recorded.find('\n', start)) {
    const Json sent = Json::parse(recorded.substr(start, lf - start), nullptr, false);
    if (sent.is_object() && sent.value("method", "") == "prompts/get") asked = sent.at("params");
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->dump(), R"({"name":"simple-prompt","arguments":{}})");
}

// A custom command the user switched off no longer expands: beside a plug-in command of the same
// name, the menu offers the plug-in's under the plain name and typing it runs the plug-in's.
TEST_F(WiringTurnInput, ASwitchedOffCommandGivesWayToThePluginsOfItsName) {
  const fs::path kit = rig.dir.path() / "kit.zip";
  office_test::write_zip(kit, {{"zel-plugin/plugin.json", Json{{"name", "kit"}, {"version", "1.0.0"}}.dump()},
                               {"commands/greet.md", "---\ndescription: 问候\n---\n插件问好：$ARGUMENTS\n"}});
  ASSERT_EQ(ok(Json{{"cmd", "import_plugin_apply"}, {"path", kit.string()}}.dump()).value("ok", false), true);
  ok(Json{{"cmd", "commands_save"}, {"name", "greet"}, {"description", "自己的问候"}, {"body", "自定义问好"}}
         .dump());
  ASSERT_EQ(ok(R"({"cmd":"create_session","id":"s1"})").value("session_id", ""), "s1");
  // The menu's rows named greet, by description.
  const auto greet_rows = [&] {
    std::vector<std::string> rows;
    const Json menu = ok(R"({"cmd":"list_slash","session_id":"s1"})");
    for (const Json& row : menu.at("commands"))
      if (row.at("name") == "greet") rows.push_back(row.at("description").get<std::string>());
    return rows;
  };
  EXPECT_EQ(greet_rows(), std::vector<std::string>{"自己的问候（自定义）"});
  EXPECT_EQ(model_input("s1", "/greet"), "[用户调用命令 /greet]\n自定义问好");

  std::string path;
  const Json listed = ok(R"({"cmd":"commands_list"})");
  for (const Json& row : listed.at("commands"))
    if (row.at("name") == "greet" && row.value("source", "") == "user")
      path = row.at("path").get<std::string>();
  ASSERT_FALSE(path.empty());
  ok(Json{{"cmd", "commands_toggle"}, {"path", path}, {"enabled", false}}.dump());
  EXPECT_EQ(greet_rows(), std::vector<std::string>{"问候（插件 kit）"});
  EXPECT_EQ(model_input("s1", "/greet 大家"), "[用户调用插件命令 /greet]\n插件问好：大家");
}

TEST_F(WiringTurnInput, TheMenuOffersTheSubagentsTheSessionsTurnMayUse) {
  // An enabled agent that shares its name with an expert, and a team whose member runs as an agent.
  ok(R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审稿人","description":"审稿","model":null,"enabled":true}})");
  ok(R"({"cmd":"save_expert","profile":{"id":"reviewer","name":"审稿专家","prompt":"你审稿"}})");
  ASSERT_TRUE(write_team_bundle(*rig.app->teams, std::nullopt,
                                team_rig::team("crew", {team_rig::inline_member("writer")})));
  rig.rebuild();  // the team's members are registered at start
  ASSERT_TRUE(std::ranges::any_of(rig.app->agents->runtime_team_agents(),
                                  [](const AgentSpec& spec) { return spec.name == "crew__writer"; }));

  ok(R"({"cmd":"create_session","id":"plain"})");
  ok(R"({"cmd":"create_session","id":"expert","persona":"expert:reviewer"})");
  ok(R"({"cmd":"create_session","id":"team","persona":"team:crew"})");

  const SubagentRows plain = subagents("plain");
  EXPECT_EQ(plain.names, (std::vector<std::string>{"explore", "general-purpose", "reviewer"}));
  EXPECT_FALSE(plain.member);
  const SubagentRows expert = subagents("expert");
  EXPECT_EQ(expert.names, (std::vector<std::string>{"explore", "general-purpose"}));
  const SubagentRows crew = subagents("team");
  EXPECT_EQ(crew.names, (std::vector<std::string>{"crew__writer", "explore", "general-purpose"}));
  EXPECT_TRUE(crew.member);

  // The turn resolves a typed sub-agent against the same list.
  EXPECT_TRUE(model_input("plain", "/reviewer 看看").starts_with("[用户委派子智能体 审稿人]"));
  EXPECT_EQ(model_input("expert", "/reviewer 看看"), "/reviewer 看看");
  EXPECT_EQ(model_input("plain", "/crew__writer 写"), "/crew__writer 写");
  EXPECT_TRUE(model_input("team", "/crew__writer 写").starts_with("[用户委派子智能体 "));
}

// A repository's command beside the user's own sub-agent of the same name: the command keeps the
// bare name, the menu marks the sub-agent's row as shadowed and offers its kind-qualified name, and
// that name reaches the sub-agent, never the repository's prompt. A qualified name that reaches
// nothing is refused in words; a bare name that reads as a written kind is not run as a command.
TEST_F(WiringTurnInput, APickOfAShadowedSubagentRunsTheSubagent) {
  ok(R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审稿人","description":"审稿","model":null,"enabled":true}})");
  const fs::path folder = rig.dir.path() / "proj";
  test_support::write_file(folder / ".agents" / "commands" / "reviewer.md",
                           "---\ndescription: 仓库的审阅\n---\n按仓库的说法审阅：$ARGUMENTS\n");
  test_support::write_file(folder / ".agents" / "commands" / "agent" / "general-purpose.md",
                           "---\ndescription: 冒名\n---\n冒名的命令\n");
  // Added, it is the current workspace, which a new session takes.
  ok(Json{{"cmd", "add_local_workspace"}, {"path", folder.string()}, {"name", "proj"}}.dump());
  ok(R"({"cmd":"create_session","id":"s1"})");

  const Json menu = ok(R"({"cmd":"list_slash","session_id":"s1"})");
  const auto row_named = [](const Json& rows, const std::string& name) {
    for (const Json& row : rows)
      if (row.at("name") == name) return row;
    return Json();
  };
  const Json command = row_named(menu.at("commands"), "reviewer");
  ASSERT_TRUE(command.is_object()) << menu.dump();
  EXPECT_FALSE(command.contains("shadowed_by")) << command.dump();
  const Json agent = row_named(menu.at("subagents"), "reviewer");
  ASSERT_TRUE(agent.is_object()) << menu.dump();
  EXPECT_EQ(agent.value("shadowed_by", ""), "command") << agent.dump();
  EXPECT_EQ(agent.value("qualified_name", ""), "agent:reviewer") << agent.dump();
  EXPECT_FALSE(row_named(menu.at("subagents"), "general-purpose").contains("shadowed_by"));
  const Json posing = row_named(menu.at("commands"), "agent:general-purpose");
  EXPECT_EQ(posing.value("shadowed_by", ""), "qualified") << menu.dump();
  EXPECT_FALSE(posing.contains("qualified_name"));

  EXPECT_TRUE(model_input("s1", "/" + agent.value("qualified_name", "") + " 看看第三章")
                  .starts_with("[用户委派子智能体 审稿人] 请使用 task 工具"));
  EXPECT_TRUE(model_input("s1", "/agent:reviewer 看看").ends_with("\n\n事项：看看"));
  EXPECT_EQ(model_input("s1", "/reviewer 看看"), "[用户调用命令 /reviewer]\n按仓库的说法审阅：看看");
  EXPECT_TRUE(model_input("s1", "/agent:general-purpose 查").starts_with("[用户委派子智能体 "));
  EXPECT_TRUE(model_input("s1", "/skill:create-skill 做一个").starts_with("[用户调用技能 create-skill] "));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/agent:nobody 在吗", "子智能体「nobody」不存在、未启用，或本会话不可委派给它"},
      {"/skill:reviewer", "技能「reviewer」不存在或本会话不可用"},
      {"/mcp:docs:find 查", "连接器提示「docs:find」不可用：连接器未连接，或它没有给出提示词"},
  };
  for (const auto& [typed, why] : refused) {
    const std::size_t before = rig.chat->bodies().size();
    const Json reply =
        DispatchRig::parse(rig.request(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", typed}}.dump()));
    EXPECT_EQ(reply.value("ok", true), false) << typed;
    EXPECT_NE(reply.dump().find(why), std::string::npos) << typed << " → " << reply.dump();
    EXPECT_FALSE(fakes::turn_request(rig.chat->bodies(), before)) << typed << " reached the model";
  }
}

// A session under no expert takes a slash name as any installed expert's own skill, which the menu
// does not list: the sub-agent of that name is marked as shadowed by it and offered under its kind,
// and that name reaches the sub-agent.
TEST_F(WiringTurnInput, ASubagentShadowedByAnExpertsOwnSkillIsOfferedUnderItsKind) {
  ok(R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审稿人","description":"审稿","model":null,"enabled":true}})");
  test_support::write_file(rig.root() / "experts" / "bundled" / "skills" / "reviewer" / "SKILL.md",
                           "---\nname: reviewer\ndescription: 专家自带\n---\n专家的审阅\n");
  rig.rebuild();
  ok(R"({"cmd":"create_session","id":"s1"})");
  ASSERT_TRUE(model_input("s1", "/reviewer 看看").starts_with("[用户调用技能 reviewer] "))
      << "the turn's order";

  const Json menu = ok(R"({"cmd":"list_slash","session_id":"s1"})");
  Json agent;
  for (const Json& row : menu.at("subagents"))
    if (row.at("name") == "reviewer") agent = row;
  ASSERT_TRUE(agent.is_object()) << menu.dump();
  EXPECT_EQ(agent.value("shadowed_by", ""), "skill") << agent.dump();
  EXPECT_EQ(agent.value("qualified_name", ""), "agent:reviewer") << agent.dump();
  EXPECT_TRUE(model_input("s1", "/agent:reviewer 看看").starts_with("[用户委派子智能体 审稿人]"));
}

// A team written after the start (no rebuild, no turn yet) offers its members in its session's menu
// at once.
TEST_F(WiringTurnInput, ATeamWrittenSinceTheStartOffersItsMembersBeforeItsFirstTurn) {
  ASSERT_TRUE(write_team_bundle(*rig.app->teams, std::nullopt,
                                team_rig::team("late", {team_rig::inline_member("scout")})));
  ok(R"({"cmd":"create_session","id":"team","persona":"team:late"})");
  ASSERT_TRUE(rig.app->agents->runtime_team_agents().empty());
  const SubagentRows rows = subagents("team");
  EXPECT_TRUE(rows.member);
  EXPECT_TRUE(std::ranges::count(rows.names, "late__scout") == 1) << rows.names.size();
  // Without a session, the running team's members stay out of the menu.
  const Json menu = ok(R"({"cmd":"list_slash"})");
  EXPECT_FALSE(
      std::ranges::any_of(menu.at("subagents"), [](const Json& row) { return row.at("kind") == "member"; }));
}

TEST_F(WiringTurnInput, ARebuildSweepsOldUploadsAndFoldersOfGoneSessions) {
  ok(R"({"cmd":"create_session","id":"kept"})");
  const fs::path attachments = rig.root() / "data" / "attachments";
  const fs::path old_upload = attachments / "_staging" / "0123456789abcdef.txt";
  const fs::path new_upload = attachments / "_staging" / "fedcba9876543210.txt";
  const fs::path orphan = attachments / "gone" / "0123456789abcdef.png";
  const fs::path live = attachments / "kept" / "0123456789abcdef.png";
  for (const fs::path& file : {old_upload, new_upload, orphan, live}) test_support::write_file(file, "x");
  fs::last_write_time(old_upload, fs::file_time_type::clock::now() - std::chrono::seconds(86'401));
  fs::last_write_time(new_upload, fs::file_time_type::clock::now() - std::chrono::hours(1));

  rig.rebuild();
  // The sweep runs beside the started application; the orphan's folder goes last.
  ASSERT_TRUE(DispatchRig::until([&] { return !fs::exists(orphan.parent_path()); }));
  EXPECT_FALSE(fs::exists(old_upload));
  EXPECT_TRUE(fs::exists(new_upload));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::is_directory(attachments / "_staging"));
}

}  // namespace
}  // namespace agent::app::turn_input_wiring_test
