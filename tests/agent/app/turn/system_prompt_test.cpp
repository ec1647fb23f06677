// The system prompts of sessions: base text, date line, workspace line, project rules, memory, skills,
// and the persona texts of experts and teams, over fake lookups and a fixed Sunday.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_index.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "agent/app/personas/team_rig.hpp"
#include "agent/app/turn/system_prompt.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::system_prompt_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The pieces of a prompt are joined without separators, so each one brings its own leading blank
// line.
constexpr std::string_view kSunday = "\n\n今天是 2026年05月03日 星期日。";
constexpr std::string_view kOpening = "你是 Sorvanti 企业桌面智能体，帮助用户处理日常办公与文件工作。";
constexpr std::string_view kRulesHead =
    "\n\n# agentsMd\nCodebase and user instructions are shown below. Be sure to adhere to these "
    "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them "
    "exactly as written.\n\n";
// Starts with a single newline because it continues the common block. In these tests it appears in
// an expert's prompt and not in a team's or the plain one.
constexpr std::string_view kToolNote =
    "\n（本会话可用工具以实际工具清单为准，上面能力清单中未列出的工具可能不适用。）";

// Starts with a data root, a fixed date and a fake skills section, but no workspace and no
// persona. Each test sets the further lookups it needs, and a lookup left empty means that the
// feature is absent.
class SystemPromptTest : public ::testing::Test {
 protected:
  SystemPromptTest() {
    in.data_root = dir_.path() / "agent";
    // A fixed date keeps the expected texts the same on every day the tests run.
    in.today = [] { return year_month_day{2026y, May, 3d}; };
    // The fake skills section shows what it was asked for.
    in.skills_section = [](const std::optional<fs::path>& root, const std::vector<std::string>& skills,
                           const std::optional<std::string>& expert) {
      // Only the last part of the root is shown, as the temporary path changes from run to run,
      // and a dash stands for no value. An expert with one skill gives [skills root=ws ledger
      // expert=fin].
      std::string out = "\n\n[skills root=" + (root ? root->filename().string() : "-");
      for (const auto& skill : skills) out += " " + skill;
      return out + " expert=" + expert.value_or("-") + "]";
    };
  }

  fs::path workspace() const { return dir_.path() / "ws"; }
  WorkspaceRef entry() const { return WorkspaceRef{"w1", "项目甲", workspace()}; }
  std::string line() const {
    return "\n\n当前工作空间：项目甲\n工作空间根：" + workspace().string() +
           "\n文件操作使用相对该根的路径；用户用 @ 引用的文件也相对该根解析。";
  }
  // Binds s1 alone, so other ids show what a session without a workspace gets. Both lookups must
  // name the same root: the workspace line and the rules would otherwise describe different
  // places.
  void bind_session_workspace() {
    in.session_workspace_root = [this](std::string_view id) -> std::optional<fs::path> {
      if (id == "s1") return workspace();
      return std::nullopt;
    };
    in.session_workspace_entry = [this](std::string_view id) -> std::optional<WorkspaceRef> {
      if (id == "s1") return entry();
      return std::nullopt;
    };
  }
  // missing is the reason a persona cannot be used. With it set, the prompt falls back to the
  // plain one.
  void bind_persona(PersonaKind kind, std::string id, std::optional<std::string> missing = std::nullopt) {
    // The values are copied because the lambda runs after this function has returned. It ignores
    // the session id, so every session has this persona.
    in.personas.status = [=](std::string_view) { return PersonaStatus{kind, id, missing}; };
  }
  std::string base() const { return std::string(kOpening) + std::string(kPromptCommonBlock); }

  test_support::TempDir dir_;
  SystemPromptInputs in;
};

TEST_F(SystemPromptTest, CommonBlockIsTheFixedText) {
  // The size is in bytes, not characters. Together with the start, the end and the newline count
  // it catches an accidental edit without repeating the whole text.
  EXPECT_EQ(kPromptCommonBlock.size(), 1665u);
  EXPECT_TRUE(kPromptCommonBlock.starts_with("\n\n工作目录："));
  EXPECT_TRUE(kPromptCommonBlock.ends_with("不要逐条复述读了什么改了什么。"));
  EXPECT_EQ(std::ranges::count(kPromptCommonBlock, '\n'), 17);
}

TEST_F(SystemPromptTest, NoWorkspaceAndNoRegistry) {
  const std::string expected = base() + std::string(kSunday) +
                               "\n\n当前未绑定工作空间：这是普通任务，不要主动创建或改写本地文件。" +
                               "\n\n[skills root=- expert=-]";
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), expected);
  // A session with neither workspace nor persona gets exactly the general prompt.
  EXPECT_EQ(build_general_system_prompt(in), expected);
  // Without a data root and a skills hub only the three fixed pieces remain.
  in.data_root.reset();
  // An empty function is allowed and means no skills hub, so the section is left out and not
  // called.
  in.skills_section = nullptr;
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"),
            base() + std::string(kSunday) + std::string(kNoWorkspaceLine));
}

TEST_F(SystemPromptTest, WorkspaceWithRulesAndMemoryIndex) {
  bind_session_workspace();
  test_support::write_file(*in.data_root / "config" / "AGENTS.md", "用户规则\n");
  test_support::write_file(workspace() / "AGENTS.md", "  工作区规则  \n");
  // AGENTS.md beside it wins, so this text would show up in the prompt if both files were read.
  test_support::write_file(workspace() / "CLAUDE.md", "never read");
  // The memory directory is found by the workspace's id, w1, and not by its path.
  const fs::path memory = *project_memory_dir(*in.data_root, "w1");
  test_support::write_file(memory / "MEMORY.md", "- [事实](fact.md) — 一条\n");

  // Both rule texts lose their outer spaces and newlines here, and the user's file comes before
  // the workspace's.
  const std::string rules = std::string(kRulesHead) + "Contents of " +
                            (*in.data_root / "config" / "AGENTS.md").string() +
                            " (user default instructions):\n\n用户规则\n\nContents of " +
                            (workspace() / "AGENTS.md").string() + " (workspace instructions):\n\n工作区规则";
  // The index is added as it stands: unlike the rules, it keeps its final newline.
  const std::string memory_text =
      memory_prompt_section(memory.string()) + "\n当前记忆索引（MEMORY.md）：\n\n- [事实](fact.md) — 一条\n";
  // Fixes the order of the plain prompt: base text, date, workspace, rules, memory, skills.
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"),
            base() + std::string(kSunday) + line() + rules + memory_text + "\n\n[skills root=ws expert=-]");

  // Another session has no workspace of its own and no workspace is selected.
  EXPECT_EQ(build_desktop_system_prompt(in, "s2"),
            base() + std::string(kSunday) + std::string(kNoWorkspaceLine) + std::string(kRulesHead) +
                "Contents of " + (*in.data_root / "config" / "AGENTS.md").string() +
                " (user default instructions):\n\n用户规则" + "\n\n[skills root=- expert=-]");
  // The selected workspace stands in for a session without one, and is the general prompt's.
  in.current_workspace = [this] { return std::optional<WorkspaceRef>(entry()); };
  EXPECT_EQ(build_desktop_system_prompt(in, "s2"), build_desktop_system_prompt(in, "s1"));
  // With the session lookups gone, the general prompt can take its workspace only from the current
  // selection.
  in.session_workspace_root = nullptr;
  in.session_workspace_entry = nullptr;
  EXPECT_EQ(build_general_system_prompt(in),
            base() + std::string(kSunday) + line() + rules + memory_text + "\n\n[skills root=ws expert=-]");
}

TEST_F(SystemPromptTest, ExpertPersonaWithAnUnknownConnector) {
  bind_session_workspace();
  in.data_root.reset();  // no rules, no memory
  bind_persona(PersonaKind::Expert, "fin");
  std::optional<fs::path> asked_root;
  in.personas.find_expert = [&](const std::optional<fs::path>& root,
                                std::string_view id) -> AppResult<std::optional<ExpertProfile>> {
    // Kept to check below that the expert is looked up with the session's own workspace root.
    asked_root = root;
    ExpertProfile expert;
    expert.id = std::string(id);
    expert.prompt = "你是财务专家。";
    expert.connectors = {"mail", "erp", "crm"};
    expert.skills = {"ledger"};
    return expert;
  };
  // Covers the three states a connector can show: the word connected, no entry at all, and any
  // other value. The number 3 for crm is of the last kind and reads as a failed connection.
  in.connector_status = [](std::string_view name) -> std::optional<base::Json> {
    if (name == "mail") return base::Json("connected");
    if (name == "crm") return base::Json(3);
    return std::nullopt;
  };
  // The persona's part ends with its skills section, and the date and workspace lines follow it.
  // In the plain prompt the skills come last.
  const std::string persona = "你是财务专家。" + std::string(kPromptCommonBlock) + std::string(kToolNote) +
                              "\n\n【本专家依赖的连接器】\n- mail：已连接\n- erp：未配置\n- crm：连接失败" +
                              "\n用到缺失的连接器时，如实告知用户缺什么、怎么补，不要绕道硬做。" +
                              "\n\n[skills root=ws ledger expert=fin]";
  // The connectors keep the order of the profile, with one line for each.
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), persona + std::string(kSunday) + line());
  EXPECT_EQ(asked_root, workspace());
  // Without a connector hub every connector is unconfigured; the general prompt never has a persona.
  in.connector_status = nullptr;
  // Even mail, connected a moment ago, is now listed as not configured.
  EXPECT_NE(build_desktop_system_prompt(in, "s1").find("\n- mail：未配置\n- erp：未配置\n- crm：未配置"),
            std::string::npos);
  EXPECT_TRUE(build_general_system_prompt(in).starts_with(kOpening));
}

TEST_F(SystemPromptTest, TeamWithUnavailableMembersAndABlankDisclaimer) {
  bind_persona(PersonaKind::Team, "ops");
  TeamProfile team;
  team.id = "ops";
  team.leader.prompt = "你是运营主理人。";
  // A disclaimer of whitespace counts as none, so its heading must not appear in the first prompt.
  team.disclaimer = " \n\t ";
  // One member of each kind, with the ids a, b and c. The kinds matter little here, since the fake
  // below decides which of them resolve.
  team.members = {Member{team_member::Inline{"a", "小甲", "分析师", "p", {}, {}}},
                  Member{team_member::ExpertRef{"b", "gone", "小乙", "审计", ""}},
                  Member{team_member::AgentRef{"c", "gone", "小丙", "助理", ""}}};
  // The team is captured by reference, so the disclaimer changed further down reaches the builder
  // without setting this lookup again.
  in.personas.find_team = [&](std::string_view, std::string_view id) -> AppResult<std::optional<FoundTeam>> {
    if (id != "ops") return std::optional<FoundTeam>();
    return std::optional<FoundTeam>(FoundTeam{team, std::nullopt});
  };
  // Only the first member resolves. The builder finds b and c by comparing the team's list with
  // this one.
  in.personas.team_members = [](const TeamProfile& t, const std::optional<RegisteredWorkspaceRoot>&) {
    return std::vector<ResolvedMember>{ResolvedMember{t.members[0], std::nullopt}};
  };
  // The name for dispatching is the team id, two underscores and the member id: ops and a give
  // ops__a. Unavailable members are listed by id alone, after the usable ones.
  const std::string persona = "你是运营主理人。\n\n【团队成员名册】（用 task 工具按 subagent_type 派发）：" +
                              std::string("\n- 小甲 · 分析师（a）：ops__a") +
                              "\n（以下成员当前不可用，本轮不可派发：b、c）" +
                              std::string(kPromptCommonBlock) + "\n\n[skills root=- expert=-]";
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"),
            persona + std::string(kSunday) + std::string(kNoWorkspaceLine));

  // A disclaimer with text comes last, trimmed; with every member resolved no unavailable line.
  team.disclaimer = "  仅供参考。 \n";
  in.personas.team_members = [](const TeamProfile& t, const std::optional<RegisteredWorkspaceRoot>&) {
    std::vector<ResolvedMember> all;
    for (const auto& m : t.members) all.push_back(ResolvedMember{m, std::nullopt});
    return all;
  };
  const std::string prompt = build_desktop_system_prompt(in, "s1");
  // Every member resolves now, so the line about unavailable members must be gone entirely, not
  // left with an empty list.
  EXPECT_EQ(prompt.find("不可派发"), std::string::npos);
  // The common block follows the last member directly, with nothing between them.
  EXPECT_NE(prompt.find("\n- 小丙 · 助理（c）：ops__c\n\n工作目录："), std::string::npos);
  // The disclaimer closes the persona's part: it stands after the skills and before the date line.
  EXPECT_NE(prompt.find("[skills root=- expert=-]\n\n免责声明：仅供参考。\n\n今天是"), std::string::npos);
}

TEST_F(SystemPromptTest, PersonaThatCannotBeUsedFallsBackToThePlainPrompt) {
  // Taken before a persona is bound, as the text that each fallback below must equal.
  const std::string plain = build_desktop_system_prompt(in, "s1");
  // Two ways to fail: the team is not found, while the expert gives an error. Neither may stop the
  // session from getting a prompt.
  in.personas.find_team = [](std::string_view, std::string_view) -> AppResult<std::optional<FoundTeam>> {
    return std::optional<FoundTeam>();
  };
  in.personas.find_expert = [](const std::optional<fs::path>&,
                               std::string_view) -> AppResult<std::optional<ExpertProfile>> {
    return std::unexpected(AppError{AppErrorKind::Agent, "专家档案无效"});
  };
  bind_persona(PersonaKind::Team, "deleted");
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), plain);
  bind_persona(PersonaKind::Expert, "broken");
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), plain);
  // Here the status itself already carries a reason why the persona cannot be used.
  bind_persona(PersonaKind::Team, "ops", "专家团已不存在");
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), plain);
  // The persona builder reports the failure as no value, which lets the caller choose the plain
  // prompt.
  EXPECT_FALSE(build_persona_prompt(in, "s1", std::nullopt));
}

TEST_F(SystemPromptTest, ConfiguredBasePromptReplacesOpeningAndCommonBlockEverywhere) {
  in.base_prompt = "你是测试助手。";
  // The configured text takes the place of the common block too, so the date line comes right
  // after it.
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), "你是测试助手。" + std::string(kSunday) +
                                                       std::string(kNoWorkspaceLine) +
                                                       "\n\n[skills root=- expert=-]");
  EXPECT_TRUE(build_general_system_prompt(in).starts_with("你是测试助手。\n\n今天是"));

  bind_persona(PersonaKind::Expert, "fin");
  in.personas.find_expert = [](const std::optional<fs::path>&,
                               std::string_view id) -> AppResult<std::optional<ExpertProfile>> {
    ExpertProfile expert;
    expert.id = std::string(id);
    expert.prompt = "你是财务专家。";
    return expert;
  };
  // The expert's own prompt stays, but the common block and the tool note are gone. The configured
  // text does not replace a persona's prompt.
  EXPECT_EQ(build_desktop_system_prompt(in, "s1"), "你是财务专家。\n\n[skills root=- expert=fin]" +
                                                       std::string(kSunday) + std::string(kNoWorkspaceLine));

  bind_persona(PersonaKind::Team, "ops");
  in.personas.find_team = [](std::string_view, std::string_view) -> AppResult<std::optional<FoundTeam>> {
    TeamProfile team;
    team.id = "ops";
    team.leader.prompt = "你是主理人。";
    return std::optional<FoundTeam>(FoundTeam{team, std::nullopt});
  };
  const std::string team_prompt = build_desktop_system_prompt(in, "s1");
  // The team has no members, and the roster heading still appears with nothing under it.
  EXPECT_EQ(team_prompt,
            "你是主理人。\n\n【团队成员名册】（用 task 工具按 subagent_type 派发）：\n\n[skills root=- "
            "expert=-]" +
                std::string(kSunday) + std::string(kNoWorkspaceLine));
  // The second text searched for is how the common block begins, so this shows that the block was
  // dropped along with the opening.
  for (const std::string& prompt : {team_prompt, build_general_system_prompt(in)}) {
    EXPECT_EQ(prompt.find(kOpening), std::string::npos);
    EXPECT_EQ(prompt.find("工作目录："), std::string::npos);
  }
}

TEST(PromptDateLine, WeekdaysAndPadding) {
  // Month and day are padded to two digits, and the weekday is worked out from the date: 3 May
  // 2026 is a Sunday, and the next day gives Monday.
  EXPECT_EQ(date_line_for(year_month_day{2026y, May, 3d}), "\n\n今天是 2026年05月03日 星期日。");
  EXPECT_EQ(date_line_for(year_month_day{2026y, May, 4d}), "\n\n今天是 2026年05月04日 星期一。");
  EXPECT_EQ(date_line_for(year_month_day{2025y, December, 27d}), "\n\n今天是 2025年12月27日 星期六。");
  // This form takes no date, so only the fixed start of the line can be compared.
  EXPECT_TRUE(prompt_date_line().starts_with("\n\n今天是 "));
}

// The lookups made from the application's own registries.
TEST(SystemPromptInputs, PersonaLookupsFromTheRegistries) {
  team_rig::TeamRig rig;
  rig.save(team_rig::expert("analyst"));
  const RegisteredWorkspaceRoot ws = rig.add_workspace("ws");
  // The workspace's own bundle of that id cannot be read: the user-level expert stands in.
  std::filesystem::create_directories(workspace_experts_dir(ws.root) / "analyst");
  // No expert called nobody is saved, so member b cannot be resolved and must end up in the line
  // of unavailable members.
  rig.save(team_rig::team("t", {team_rig::inline_member("a"), team_rig::expert_member("b", "nobody")}));

  std::map<std::string, std::string> personas = {{"e", "expert:analyst"}, {"t", "team:t"}};
  PersonaServices persona_services;
  persona_services.experts = rig.experts_ptr();
  persona_services.teams = rig.teams_ptr();
  persona_services.agents = rig.agents_ptr();
  // Gives the persona word of a session as it would be stored. An id not in the map has no
  // persona.
  persona_services.session_persona = [&](std::string_view id) -> std::optional<std::string> {
    const auto it = personas.find(std::string(id));
    if (it == personas.end()) return std::nullopt;
    return it->second;
  };
  PromptServices services;
  services.personas = std::make_shared<PersonaResolver>(std::move(persona_services));
  services.experts = rig.experts_ptr();
  // Builds from real registries the lookups that the tests above replace with fakes.
  SystemPromptInputs in = system_prompt_inputs(std::move(services));

  const auto expert_text = build_persona_prompt(in, "e", ws.root);
  ASSERT_TRUE(expert_text);
  EXPECT_TRUE(expert_text->starts_with("你是分析师\n\n工作目录："));
  // The same text with and without the workspace shows that its unreadable bundle was passed over
  // and did not hide the user-level expert.
  EXPECT_EQ(build_persona_prompt(in, "e", std::nullopt), expert_text);

  const auto team_text = build_persona_prompt(in, "t", std::nullopt);
  ASSERT_TRUE(team_text);
  // Both member kinds pass through the real lookups: the inline one is offered as t__a, and the
  // one with the missing expert is listed as unavailable.
  EXPECT_TRUE(team_text->starts_with(
      "先拆解再派单\n\n【团队成员名册】（用 task 工具按 subagent_type 派发）：\n- 名a · "
      "头衔a（a）：t__a\n（以下成员当前不可用，本轮不可派发：b）\n\n工作目录："));
  // A session without a persona gives no value here, not an empty prompt.
  EXPECT_FALSE(build_persona_prompt(in, "none", std::nullopt));
}

}  // namespace
}  // namespace agent::app::system_prompt_test
