// The user-level sub-agent requests over the agent registry and the global approval policy switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/models/demo_model.hpp"
#include "agent/app/workbench/policy_methods.hpp"
#include "base/json_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::policy_methods_test {
namespace {

// Checks list_agents, save_agent and delete_agent over an agent registry loaded from a temporary
// directory, and set_policy over a built agent. The three registry requests take a plain pointer,
// where null stands for a feature that is not ready. Tests change the registry through save_agent
// or its runtime setters, then read it back through the list, the spec snapshot or a lookup by
// name. Refusals are compared as whole AppError values.
std::string text(const Json& value) { return base::write_json_value(value); }

// Description and prompt are filled in, so a refusal in these tests comes from the name or the
// title that the caller chose.
AgentSpec spec(std::string name, std::string title = "审阅者") {
  AgentSpec s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.description = "d";
  s.system_prompt = "p";
  return s;
}

// The task grant set here shows up as "task":true in the workspace rows. A nullopt ws makes an
// agent tied to no workspace, written as "ws":null.
AgentSpec ws_spec(std::string name, std::optional<std::string> ws) {
  AgentSpec s = spec(std::move(name));
  s.ws = std::move(ws);
  s.task_grant = true;
  return s;
}

struct PolicyMethods_ : ::testing::Test {
  test_support::TempDir dir;
  // Members are initialised in declaration order, so dir must stay above this line for its path to
  // exist when the registry loads.
  std::shared_ptr<AgentRegistry> registry = load_agents_file(dir.path());
};
using PolicyMethods = PolicyMethods_;

TEST_F(PolicyMethods, WithoutARegistryTheListIsEmptyAndChangesAreRefused) {
  // Reading works without a registry: the four groups are present and empty. "plugin" is an object
  // because its agents are grouped by plug-in; the others are arrays.
  EXPECT_EQ(text(list_agents(nullptr, std::nullopt)),
            R"({"builtin":[],"custom":[],"plugin":{},"workspace":[]})");
  const AppError not_ready{AppErrorKind::BadRequest, "子智能体功能未就绪，请重启应用"};
  EXPECT_EQ(save_agent(nullptr, spec("reviewer")).error(), not_ready);
  EXPECT_EQ(delete_agent(nullptr, "reviewer").error(), not_ready);
}

TEST_F(PolicyMethods, TheListGroupsTheRegistrysAgents) {
  ASSERT_TRUE(save_agent(registry.get(), spec("reviewer")));
  registry->refresh_runtime_agents({{"kit", {spec("kit_agent")}}}, {"kit_agent"});
  // The list compares canonical paths. A temporary directory may be reached through a symbolic
  // link, and then its plain path would not equal the canonical text.
  const std::string root = canonical_path_string(dir.path());
  registry->set_runtime_ws_agents({ws_spec("ws_one", root), ws_spec("loose", std::nullopt)});

  const Json all = list_agents(registry.get(), std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"builtin", "custom", "plugin", "workspace"}));
  ASSERT_EQ(all["builtin"].size(), 2u);
  EXPECT_EQ(all["builtin"][0]["name"], "general-purpose");
  EXPECT_EQ(all["builtin"][1]["name"], "explore");
  EXPECT_EQ(text(all["custom"]),
            R"([{"name":"reviewer","title":"审阅者","description":"d","tools":{"mode":"all"},"model":null,)"
            R"("system_prompt":"p","enabled":true,"builtin":false,"mcp_groups":[],"task_grant":false}])");
  // Checked first because operator[] on a const Json requires the key to exist; a missing "kit"
  // would otherwise not fail cleanly on the next line.
  ASSERT_TRUE(all["plugin"].contains("kit"));
  EXPECT_EQ(all["plugin"]["kit"][0]["name"], "kit_agent");
  // Workspace rows have a shape of their own: they carry "task" and "ws" where a custom row has
  // "task_grant", "builtin" and "mcp_groups". Without a root given, "loose" is listed too.
  EXPECT_EQ(
      text(all["workspace"]),
      R"([{"name":"ws_one","title":"审阅者","description":"d","model":null,"enabled":true,"task":true,)"
      R"("ws":")" +
          root +
          R"(","tools":{"mode":"all"},"system_prompt":"p"},{"name":"loose","title":"审阅者","description":"d",)"
          R"("model":null,"enabled":true,"task":true,"ws":null,"tools":{"mode":"all"},"system_prompt":"p"}])");

  // The root as sent resolves to the stored canonical text; another root lists nothing.
  std::filesystem::create_directories(dir / "sub");
  const Json narrowed = list_agents(registry.get(), (dir / "sub" / "..").string());
  EXPECT_EQ(
      text(narrowed["workspace"]),
      R"([{"name":"ws_one","title":"审阅者","description":"d","model":null,"enabled":true,"task":true,"ws":")" +
          root + R"(","tools":{"mode":"all"},"system_prompt":"p"}])");
  // The root narrows the workspace group, and "loose", which has no workspace, drops out with it.
  // The custom group is the same as before.
  EXPECT_EQ(narrowed["custom"], all["custom"]);
  // The match is on the exact root, not on containment: "sub" lies inside the stored root and
  // still lists nothing.
  EXPECT_EQ(text(list_agents(registry.get(), (dir / "sub").string())["workspace"]), "[]");
}

TEST_F(PolicyMethods, SaveAgentPicksTheOperationByName) {
  // The name belongs to a built-in agent, so the save takes over the model and the enabled flag
  // only. The new title is ignored, not refused.
  AgentSpec explore = spec("explore", "新标题");
  explore.model = "p1";
  explore.enabled = false;
  EXPECT_EQ(text(*save_agent(registry.get(), explore)), R"({"saved":"explore","hot":true})");
  const auto specs = registry->agent_specs_snapshot();
  // Index 1 relies on the built-in agents leading the snapshot in their fixed order,
  // general-purpose and then explore.
  EXPECT_EQ(specs[1].name, "explore");
  EXPECT_EQ(specs[1].model, "p1");
  EXPECT_FALSE(specs[1].enabled);
  EXPECT_NE(specs[1].title, "新标题");

  // A name that is not built in creates a custom agent. It is trimmed first, so the reply and the
  // lookup below use "reviewer" without spaces.
  EXPECT_EQ(text(*save_agent(registry.get(), spec(" reviewer "))), R"({"saved":"reviewer","hot":true})");
  ASSERT_TRUE(registry->find_custom_agent("reviewer"));
  EXPECT_FALSE(registry->find_custom_agent("reviewer")->builtin);

  struct Case {
    AgentSpec spec;
    AppError error;
  };
  const Case refused[] = {
      {spec("writer", " "), {AppErrorKind::BadRequest, "显示名不能为空"}},
      {spec("Reviewer"),
       {AppErrorKind::BadRequest,
        "名称「Reviewer」无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.spec.name);
    EXPECT_EQ(save_agent(registry.get(), c.spec).error(), c.error);
  }
  // The spec refused for its blank title left nothing behind under its name.
  EXPECT_FALSE(registry->find_custom_agent("writer"));
}

TEST_F(PolicyMethods, DeleteAgentAnswersTheNameOrTheRegistrysRefusal) {
  ASSERT_TRUE(save_agent(registry.get(), spec("reviewer")));
  struct Case {
    const char* name;
    std::optional<AppError> error;
  };
  // The cases share one registry and depend on their order: the first "reviewer" is deleted, so
  // the second finds nothing. A built-in agent exists but may not be deleted, hence a bad request
  // and not a failed lookup.
  const Case cases[] = {
      {"general-purpose", AppError{AppErrorKind::BadRequest, "内置子智能体不可删除"}},
      {"nobody", AppError{AppErrorKind::NotFound, "子智能体 'nobody'"}},
      {"reviewer", std::nullopt},
      {"reviewer", AppError{AppErrorKind::NotFound, "子智能体 'reviewer'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = delete_agent(registry.get(), c.name);
    if (c.error)
      EXPECT_EQ(answer.error(), *c.error);
    else
      EXPECT_EQ(text(*answer), std::string(R"({"deleted":")") + c.name + R"("})");
  }
}

TEST(PolicyMethodsSwitch, SetPolicyReplacesOnlyTheApprovalAndLogsTheSwitch) {
  AgentPolicy start;
  // An arbitrary value that has to come through each switch below unchanged, which shows that the
  // rest of the policy is kept.
  start.max_steps = 7;
  start.approval = ApprovalPolicy::OnRequest;
  auto agent = *AgentBuilder{}.with_model(std::make_shared<DemoModel>()).with_policy(start).build();
  const std::pair<ApprovalPolicy, const char*> cases[] = {
      {ApprovalPolicy::Never, "never"}, {ApprovalPolicy::UnlessTrusted, "unless-trusted"},
      {ApprovalPolicy::Full, "full"},   {ApprovalPolicy::OnRequest, "on-request"},
      {ApprovalPolicy::Auto, "auto"},
  };
  for (const auto& [policy, word] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(text(set_policy(*agent, policy)), std::string(R"({"approval":")") + word + R"("})");
    EXPECT_EQ(agent->policy_snapshot().approval, policy);
    EXPECT_EQ(agent->policy_snapshot().max_steps, 7u);
  }
  test_support::LogCapture log;
  // The loop ended on Auto, so this call sets the value already in force, and the line is logged
  // all the same. The log writes "Auto" where the reply writes "auto".
  set_policy(*agent, ApprovalPolicy::Auto);
  EXPECT_NE(log.text().find("zel-agent 审批策略切换：approval=Auto"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace agent::app::policy_methods_test
