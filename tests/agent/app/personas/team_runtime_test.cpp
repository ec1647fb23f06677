// Persona references, the member agents that teams install in the agent registry, and what a
// session's persona allows on each turn.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "agent/app/models/demo_model.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "team_rig.hpp"

namespace agent::app::team_runtime_test {
namespace {

using namespace team_rig;

// Keeps the order of the specs, so comparing names also checks the order in which members were
// installed.
std::vector<std::string> names_of(const std::vector<AgentSpec>& specs) {
  std::vector<std::string> names;
  for (const auto& spec : specs) names.push_back(spec.name);
  return names;
}

// A group like "mcp:search" ties a tool to the connector "search"; without one the tool belongs to
// no connector.
ToolSpec tool(std::string name, std::optional<std::string> group = std::nullopt) {
  ToolSpec spec = tool_spec_new(std::move(name), "");
  spec.traits.group = std::move(group);
  return spec;
}

// The kind words are matched exactly, with no trimming and no change of case. The id is all that
// follows the first colon, so "team:a:b" gives the id "a:b", and it may not be empty.
TEST(PersonaRef, ParsesOnlyTheTwoKindWordsWithAnId) {
  const std::vector<std::pair<std::string, std::optional<PersonaRef>>> cases = {
      {"expert:x", PersonaRef{PersonaKind::Expert, "x"}},
      {"team:y", PersonaRef{PersonaKind::Team, "y"}},
      {"team:a:b", PersonaRef{PersonaKind::Team, "a:b"}},
      {"expert:", std::nullopt},
      {"team", std::nullopt},
      {"other:z", std::nullopt},
      {"Team:t1", std::nullopt},
      {" team:t1", std::nullopt},
      // A layer the user picked between a workspace's persona and the user's of one id.
      {"expert@user:x", PersonaRef{PersonaKind::Expert, "x", PersonaLayer::User}},
      {"team@workspace:y", PersonaRef{PersonaKind::Team, "y", PersonaLayer::Workspace}},
      {"expert@User:x", std::nullopt},
      {"expert@:x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_persona_ref(text), expected) << text;
    if (expected) {
      // Writing gives back the very text that was read, including the layer, so a stored reference
      // survives a round trip.
      EXPECT_EQ(persona_ref_text(*expected), text);
    }
  }
}

// Starts each test with one saved expert, "analyst", and one custom agent, "helper", which are the
// targets that the reference members point to.
class TeamRuntime : public testing::Test {
 protected:
  void SetUp() override {
    ExpertProfile analyst = expert("analyst");
    // Skills, connectors and a narrow tool list are set so that each can be found again in the
    // member agent: skills in the prompt, connectors as mcp_groups, tools unchanged.
    analyst.skills = {"s1", "s2"};
    analyst.connectors = {"search"};
    analyst.tools = ToolSelection{ToolSelection::Allow{{"fs_read"}}};
    rig_.save(analyst);
    ASSERT_TRUE(rig_.agents().save_custom_agent(custom_agent("helper")));
  }
  std::vector<AgentSpec> team_agents() { return rig_.agents().runtime_team_agents(); }
  // The registry's team agents change only when this runs; saving or removing a team touches the
  // files alone.
  void refresh() { team_registry_refresh(&rig_.teams(), &rig_.experts(), &rig_.agents()); }

  TeamRig rig_;
};

// Follows a team from its files to the agent registry and out again. Five members are saved but
// three become agents: "d" names an expert and "e" an agent that do not exist, and they are
// skipped without an error or any effect on the others.
TEST_F(TeamRuntime, EveryResolvedMemberBecomesAnAgentUntilItsTeamGoes) {
  rig_.save(
      team("t", {inline_member("a", "m-a"), expert_member("b", "analyst", "看数"),
                 agent_member("c", "helper"), expert_member("d", "missing"), agent_member("e", "nobody")}));
  refresh();
  const auto specs = team_agents();
  // Agent names are the team id, two underscores and the member id, in the order of the team's
  // members.
  ASSERT_EQ(names_of(specs), (std::vector<std::string>{"t__a", "t__b", "t__c"}));
  const std::string rules(delivery_rules_text());
  EXPECT_EQ(specs[0].title, "名a · 头衔a");
  EXPECT_EQ(specs[0].description, "头衔a（专家团成员）");
  EXPECT_EQ(specs[0].model, "m-a");
  EXPECT_EQ(specs[0].system_prompt, "做 a" + rules);
  // The prompt is built in a fixed order: the expert's own prompt, the member's brief, the line
  // listing the skills, then the delivery rules. Blank lines separate the first three, while the
  // rules are appended directly.
  EXPECT_EQ(
      specs[1].system_prompt,
      "你是分析师\n\n看数\n\n挂载技能：s1、s2——用到时先调 load_skill 工具按名加载正文，再严格按正文执行。" +
          rules);
  EXPECT_EQ(specs[1].tools, (ToolSelection{ToolSelection::Allow{{"fs_read"}}}));
  EXPECT_EQ(specs[1].mcp_groups, std::vector<std::string>{"search"});
  EXPECT_EQ(specs[1].model, std::nullopt);
  // No brief was given, so the agent's prompt is followed at once by the rules.
  EXPECT_EQ(specs[2].system_prompt, "custom prompt" + rules);
  EXPECT_EQ(specs[2].model, "m-custom");
  // The custom agent has the group "g1", but it is not passed on to the member agent.
  EXPECT_TRUE(specs[2].mcp_groups.empty());
  for (const auto& spec : specs) {
    EXPECT_TRUE(spec.enabled && !spec.task_grant && !spec.builtin) << spec.name;
    // Teams from the user's directory carry no workspace.
    EXPECT_EQ(spec.ws, std::nullopt);
  }
  // The combined list holds them behind the custom agents.
  const auto all = names_of(rig_.agents().agent_specs_snapshot());
  EXPECT_NE(std::ranges::find(all, "t__c"), all.end());

  ASSERT_TRUE(remove_team_dir(rig_.teams(), std::nullopt, "t"));
  // The team's directory is gone, yet its agents stay until the next refresh replaces the list.
  EXPECT_EQ(team_agents().size(), 3u);
  refresh();
  EXPECT_TRUE(team_agents().empty());
}

// Two teams with the same members, one in the workspace and one in the user's directory, show that
// the team's own layer decides which agents it can see.
TEST_F(TeamRuntime, WorkspaceTeamsAreStampedAndSeeTheirWorkspaceAgents) {
  const auto ws = rig_.add_workspace("w");
  AgentSpec local = custom_agent("local");
  local.ws = ws.canonical;
  // Has to come before refresh(), which looks up the members' agents in the registry as it stands
  // then.
  rig_.agents().set_runtime_ws_agents({local});
  rig_.save(team("wt", {agent_member("l", "local"), inline_member("a")}), ws.root);
  rig_.save(team("ut", {agent_member("l", "local"), inline_member("a")}));
  // A directory whose meta.json is no team, to show that one unreadable team does not keep the
  // others from being installed.
  write_file(rig_.teams().root() / "broken/meta.json", "{}");
  refresh();
  const auto specs = team_agents();
  // The workspace's team comes first. "ut__l" is missing because a user's team cannot reach
  // "local", an agent that belongs to the workspace.
  ASSERT_EQ(names_of(specs), (std::vector<std::string>{"wt__l", "wt__a", "ut__a"}));
  EXPECT_EQ(specs[0].ws, ws.canonical);
  EXPECT_EQ(specs[2].ws, std::nullopt);
}

// Calls build_member_agent_spec directly, with the target expert or agent passed as a pointer that
// may be null, to fix the edges of the prompt and the title.
TEST_F(TeamRuntime, PromptsWithoutBriefsOrSkillsAndMissingTargets) {
  const std::string rules(delivery_rules_text());
  // Counted in bytes, as std::string does, so a Chinese character adds three in UTF-8. Any edit to
  // the rules text has to change this number too.
  EXPECT_EQ(rules.size(), 305u);
  ExpertProfile plain = expert("plain");
  EXPECT_EQ(build_member_agent_spec("t", expert_member("x", "plain"), &plain, nullptr).system_prompt,
            "你是分析师" + rules);
  Member empty_prompt = inline_member("x");
  // An empty role prompt leaves the rules alone, with nothing put before them.
  std::get<Member::Inline>(empty_prompt).prompt.clear();
  EXPECT_EQ(build_member_agent_spec("t", empty_prompt, nullptr, nullptr).system_prompt, rules);
  // With a null agent the spec is still built: the missing prompt counts as empty, the brief keeps
  // its blank line in front, and the tools fall back to all. Leaving such members out is the task
  // of resolve_team_members.
  const AgentSpec gone = build_member_agent_spec("t", agent_member("x", "gone", "b"), nullptr, nullptr);
  EXPECT_EQ(gone.system_prompt, "\n\nb" + rules);
  EXPECT_EQ(gone.tools, ToolSelection{ToolSelection::All{}});
  Member blank = Member::Inline{"x", "", "", "p", ToolSelection{ToolSelection::All{}}, std::nullopt};
  // The separator is written even when both name and title are empty.
  EXPECT_EQ(build_member_agent_spec("t", blank, nullptr, nullptr).title, " · ");
}

// The same four members are resolved without a workspace and with one. Each but the first is
// chosen to fail for its own reason: an expert only the workspace has, a disabled agent, and an
// agent bound to the workspace.
TEST_F(TeamRuntime, MembersResolveInTheirScope) {
  const auto ws = rig_.add_workspace("w");
  rig_.save(expert("wsonly"), ws.root);
  AgentSpec disabled = custom_agent("off");
  disabled.enabled = false;
  ASSERT_TRUE(rig_.agents().save_custom_agent(disabled));
  AgentSpec local = custom_agent("local");
  local.ws = ws.canonical;
  rig_.agents().set_runtime_ws_agents({local});
  const TeamProfile profile = team("t", {inline_member("a"), expert_member("b", "wsonly"),
                                         agent_member("c", "off"), agent_member("d", "local")});
  auto ids = [&](const std::optional<RegisteredWorkspaceRoot>& scope) {
    std::vector<std::string> out;
    for (const auto& m : resolve_team_members(&rig_.experts(), &rig_.agents(), profile, scope))
      out.push_back(member_id(m.member));
    return out;
  };
  // Outside the workspace only the inline member is left.
  EXPECT_EQ(ids(std::nullopt), std::vector<std::string>{"a"});
  // The workspace brings back "b" and "d"; "c" stays out because a disabled agent is not resolved
  // in either scope.
  EXPECT_EQ(ids(ws), (std::vector<std::string>{"a", "b", "d"}));
  // Null registries are allowed: references then find nothing, and only the inline member counts.
  EXPECT_EQ(resolve_team_members(nullptr, nullptr, profile, ws).size(), 1u);
}

// An allow list starts from the named tools and has ask_user, update_plan, load_skill and the
// connectors' tools added where they apply. A deny list starts from all the tools and takes the
// named ones away, so skills and connectors have nothing to add.
TEST(PersonaTurn, ToolSelectionsAsATable) {
  // The groups "mcp:search2" and "mcp:se" sit beside "mcp:search" to catch a match by prefix: the
  // connector "search" may bring in s1 but neither s2 nor s3.
  const std::vector<ToolSpec> specs = {
      tool("ask_user"),         tool("fs_read"),           tool("grep"),         tool("load_skill"),
      tool("s1", "mcp:search"), tool("s2", "mcp:search2"), tool("s3", "mcp:se"), tool("update_plan")};
  struct Case {
    const char* label;
    ToolSelection selection;
    std::vector<std::string> connectors;
    bool skills;
    std::vector<std::string> expected;
  };
  using Allow = ToolSelection::Allow;
  using Deny = ToolSelection::Deny;
  // In the first row "nope" is dropped because no such tool is offered, and ask_user and
  // update_plan follow the named tool. In the second, update_plan was named already, so it keeps
  // its place and is not repeated.
  const std::vector<Case> cases = {
      {"allow", Allow{{"fs_read", "nope"}}, {}, false, {"fs_read", "ask_user", "update_plan"}},
      {"no repeat", Allow{{"update_plan"}}, {}, false, {"update_plan", "ask_user"}},
      {"empty allow", Allow{}, {}, false, {"ask_user", "update_plan"}},
      {"skills", Allow{}, {}, true, {"ask_user", "update_plan", "load_skill"}},
      {"connector", Allow{}, {"search"}, false, {"ask_user", "update_plan", "s1"}},
      {"deny adds nothing",
       Deny{{"grep"}},
       {"search"},
       true,
       {"ask_user", "fs_read", "load_skill", "s1", "s2", "s3", "update_plan"}},
      {"empty deny",
       Deny{},
       {},
       false,
       {"ask_user", "fs_read", "grep", "load_skill", "s1", "s2", "s3", "update_plan"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_tool_selection(c.selection, c.connectors, specs, c.skills), c.expected) << c.label;
}

// The two agents named "x" differ in their enabled flag, so a lookup that stopped at the first
// name would return nothing for {off, on}.
TEST(PersonaTurn, AgentNameFilters) {
  AgentSpec on = custom_agent("x");
  AgentSpec off = custom_agent("x");
  off.enabled = false;
  AgentSpec other_ws = custom_agent("w");
  other_ws.ws = "/elsewhere";
  EXPECT_EQ(find_enabled_agent({off}, "x"), std::nullopt);
  EXPECT_EQ(find_enabled_agent({off, on}, "x"), on);
  // An agent bound to a workspace is listed only for that workspace, while one without a workspace
  // is listed in both cases.
  EXPECT_EQ(enabled_agent_names({off, on, other_ws}, std::nullopt), std::vector<std::string>{"x"});
  EXPECT_EQ(enabled_agent_names({on, other_ws}, "/elsewhere"), (std::vector<std::string>{"x", "w"}));
  // The heading shows the agent's title, but subagent_type carries its name, which is what the
  // task tool needs. The user's text is passed on untouched, spaces included.
  EXPECT_EQ(subagent_delegation_input(on, " 查一下 "),
            "[用户委派子智能体 自定义] 请使用 task "
            "工具把下方事项委派给该子智能体执行（subagent_type=\"x\"，事项原文作为 "
            "prompt 传入），完成后向用户汇报结果。\n\n事项： 查一下 ");
  // Without a title the heading falls back to the name. Empty user text is replaced by a note
  // telling the model to ask what is to be done.
  on.title.clear();
  EXPECT_TRUE(subagent_delegation_input(on, "").starts_with("[用户委派子智能体 x]"));
  EXPECT_TRUE(
      subagent_delegation_input(on, "").ends_with("事项：（用户未附具体事项，先向用户确认要做什么）"));
}

// Adds sessions to the fixture: personas_ maps a session id to the text of its persona reference,
// and a session without an entry is unbound.
class PersonaTurnSessions : public TeamRuntime {
 protected:
  // The callbacks capture the fixture, so a resolver may not outlive the test. They read personas_
  // when called, so a binding added after the resolver was made still counts.
  PersonaResolver resolver() {
    PersonaServices services;
    services.experts = rig_.experts_ptr();
    services.teams = rig_.teams_ptr();
    services.agents = rig_.agents_ptr();
    services.session_persona = [this](std::string_view id) -> std::optional<std::string> {
      const auto it = personas_.find(std::string(id));
      if (it == personas_.end()) return std::nullopt;
      return it->second;
    };
    services.tool_specs = [] {
      // update_plan is not offered here, so it cannot appear in an expert's tools below, although
      // an allow list would normally have it added.
      return std::vector<ToolSpec>{tool("ask_user"), tool("fs_read"), tool("load_skill")};
    };
    services.provider_model = [this](std::string_view id) -> AppResult<std::shared_ptr<ChatModel>> {
      if (id == "p1") return model_;
      // This message is quoted inside the notice that the turn shows when the leader's model
      // cannot be had.
      return std::unexpected(AppError{AppErrorKind::NotFound, "供应商「" + std::string(id) + "」不存在"});
    };
    return PersonaResolver(std::move(services));
  }
  std::map<std::string, std::string> personas_;
  std::shared_ptr<ChatModel> model_ = std::make_shared<DemoModel>();
};

// Nothing is refreshed in this test: the turn resolves the team's members from the registries
// itself, so the names are right even before the agents are installed.
TEST_F(PersonaTurnSessions, TeamSessionGetsItsMembersAndTheLeadersModel) {
  TeamProfile profile = team("t", {inline_member("a"), expert_member("b", "analyst"),
                                   agent_member("c", "helper"), expert_member("d", "x")});
  profile.leader.model = "p1";
  rig_.save(profile);
  personas_["s"] = "team:t";
  const PersonaTurn turn = resolver().persona_resolve_for_turn("s");
  // A team puts no limit on the session's tools, which a null list expresses.
  EXPECT_EQ(turn.tools, nullptr);
  ASSERT_NE(turn.subagents, nullptr);
  // The two built-in agents come first, then the members that resolve. "helper" is offered only as
  // the member "t__c", not under its own name, and "d" is missing because the expert "x" does not
  // exist.
  EXPECT_EQ(*turn.subagents,
            (std::vector<std::string>{"general-purpose", "explore", "t__a", "t__b", "t__c"}));
  EXPECT_EQ(turn.model, model_);
  EXPECT_EQ(turn.notice, std::nullopt);
  EXPECT_EQ(turn.overrides().model, model_);

  // An unknown provider does not fail the turn: the model stays null, so the session's current one
  // is used, and the notice says why.
  profile.leader.model = "gone";
  rig_.save(profile);
  const PersonaTurn fallback = resolver().persona_resolve_for_turn("s");
  EXPECT_EQ(fallback.model, nullptr);
  EXPECT_EQ(fallback.notice, "主理人指定的模型不可用（供应商「gone」不存在），本回合回落当前模型");
}

// Compares a session bound to an expert with three that end up without a persona for different
// reasons.
TEST_F(PersonaTurnSessions, ExpertAndUnboundSessions) {
  team_registry_refresh(&rig_.teams(), &rig_.experts(), &rig_.agents());
  // Bears the same name as the expert's id, to show that the expert's session does not offer it
  // while the other sessions do.
  ASSERT_TRUE(rig_.agents().save_custom_agent(custom_agent("analyst")));
  personas_["e"] = "expert:analyst";
  personas_["gone"] = "expert:nobody";
  personas_["bad"] = "Expert:analyst";
  const auto r = resolver();
  const PersonaTurn expert_turn = r.persona_resolve_for_turn("e");
  ASSERT_NE(expert_turn.tools, nullptr);
  // fs_read comes from the expert's allow list, ask_user is added, and load_skill follows because
  // the expert has skills. Its connector "search" adds nothing, as no offered tool is in that
  // group.
  EXPECT_EQ(*expert_turn.tools, (std::vector<std::string>{"fs_read", "ask_user", "load_skill"}));
  EXPECT_EQ(*expert_turn.subagents, (std::vector<std::string>{"general-purpose", "explore", "helper"}));
  EXPECT_EQ(r.session_expert_id("e"), "analyst");

  // An expert that no longer exists, a reference that does not parse and a session with no binding
  // all give the same turn: no tool limit and every enabled custom agent.
  for (const char* id : {"gone", "bad", "none"}) {
    const PersonaTurn turn = r.persona_resolve_for_turn(id);
    EXPECT_EQ(turn.tools, nullptr) << id;
    EXPECT_EQ(*turn.subagents, (std::vector<std::string>{"general-purpose", "explore", "helper", "analyst"}))
        << id;
  }
  // A reference that parses but has lost its target is still reported, with its kind, id and a
  // reason, so it can be told from a session without a persona. One that does not parse is
  // reported as null.
  EXPECT_EQ(
      r.get_session_persona("gone").dump(),
      R"({"persona":{"kind":"expert","id":"nobody","name":null,"avatar":null,"invalid":"专家已不存在"}})");
  EXPECT_EQ(r.get_session_persona("e").dump(),
            R"({"persona":{"kind":"expert","id":"analyst","name":"分析师","avatar":null,"invalid":null}})");
  EXPECT_EQ(r.get_session_persona("bad").dump(), R"({"persona":null})");
}

TEST(PersonaScope, RootsAndConnectorTrust) {
  TeamRig rig;
  fs::create_directories(rig.root() / "a");
  // One path that is no string, one folder that does not exist and one that does: only the last is
  // returned, and the others are skipped without an error.
  const Json state =
      Json{{"workspaces", Json::array({Json{{"path", 7}}, Json{{"path", (rig.root() / "gone").string()}},
                                       Json{{"path", (rig.root() / "a").string()}}})}};
  EXPECT_EQ(workspace_roots(state), std::vector<fs::path>{rig.root() / "a"});
  EXPECT_TRUE(workspace_roots(Json{{"workspaces", 1}}).empty());
  std::vector<RegisteredWorkspaceRoot> roots;
  // The canonical name comes from the callback, so no disk access is needed and "b", which was
  // never created, is kept as well.
  registry_roots(
      {rig.root() / "a", rig.root() / "b"}, [](const fs::path& p) { return "c:" + p.filename().string(); },
      roots);
  EXPECT_EQ(roots,
            (std::vector<RegisteredWorkspaceRoot>{{"c:a", rig.root() / "a"}, {"c:b", rig.root() / "b"}}));

  mcp::McpConfig entries;
  // Put in before "a" so that the listing below shows an order by name, not by insertion.
  entries["b"] = mcp::McpServerEntry{};
  entries["a"] = mcp::McpServerEntry{};
  const TrustStore trust(rig.root() / "security/workspace-mcp-trust-v1.json");
  const std::string digest_a = connector_trust_digest("/w", "a", entries["a"]);
  EXPECT_EQ(digest_a.size(), 64u);
  // A copy that differs only in its enabled flag and its source. Neither enters the digest, so
  // switching a connector off and on does not lose the user's consent.
  mcp::McpServerEntry other_source = entries["a"];
  other_source.enabled = false;
  other_source.source = "plugin:x";
  EXPECT_EQ(connector_trust_digest("/w", "a", other_source), digest_a);
  // The workspace is part of the digest, so consent given in one workspace does not carry over to
  // the same connector in another.
  EXPECT_NE(connector_trust_digest("/v", "a", entries["a"]), digest_a);
  // Only the digest of "a" is stored; "b" is still listed, but with its flag false.
  ASSERT_TRUE(trust_store_add(trust, {digest_a}));
  const auto listed = workspace_connectors_with_trust(entries, "/w", trust);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a");
  EXPECT_TRUE(listed[0].trusted);
  EXPECT_EQ(listed[1].name, "b");
  EXPECT_FALSE(listed[1].trusted);
}

}  // namespace
}  // namespace agent::app::team_runtime_test
