// The workspace level of sub-agents and experts (writes into a registered workspace's `.agents`,
// each followed by the scope refresh) and the per-workspace groups of the plug-in, expert and
// connector listings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/app/workspaces/workspace_equipment.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "base/json_writer.hpp"
#include "workspace_methods_rig.hpp"

namespace agent::app::workspace_equipment_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Comparing serialized text pins the order of keys and rows as well as their values.
std::string text(const Json& value) { return base::write_json_value(value); }

// The name is passed on exactly as given, so tests can feed in padded or invalid ones; the other
// fields stay fixed.
AgentSpec agent_spec(std::string name) {
  AgentSpec s;
  s.name = std::move(name);
  s.title = "审阅者";
  s.description = "审阅代码";
  s.system_prompt = "你是审阅者。";
  return s;
}

// The single skill matters: removing the expert is expected to return this list.
ExpertProfile expert(std::string id) {
  ExpertProfile p;
  p.id = std::move(id);
  p.name = "分析师";
  p.prompt = "你是分析师。";
  p.skills = {"report"};
  return p;
}

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// Bundles the services over a rig with one registered workspace. Tests copy the bundle and null
// one member to simulate an absent service; the copies still share the same registries.
struct WorkspaceEquipment_ : workspace_methods_rig::RegisteredWorkspaceRig {
  std::shared_ptr<AgentRegistry> agents;
  int refreshes = 0;
  WsScopeServices services;

  void SetUp() override {
    RegisteredWorkspaceRig::SetUp();
    agents = load_agents_file(rig.data);
    services.workspaces = registry;
    services.agents = agents;
    services.experts = std::make_shared<ExpertRegistry>(rig.data / "experts");
    services.market = rig.market;
    // Captures the fixture, so copies of services count into the same refreshes and the zero check
    // on refused writes covers them too.
    services.refresh = [this] { ++refreshes; };
  }
};
using WorkspaceEquipment = WorkspaceEquipment_;

TEST_F(WorkspaceEquipment, SavingAndDeletingAWorkspaceSubAgent) {
  // The padded name is stored trimmed: " reviewer " is listed as "reviewer".
  ASSERT_TRUE(ws_scope_save_agent(services, ws.string(), agent_spec(" reviewer ")));
  EXPECT_EQ(refreshes, 1);
  const auto listed = list_workspace_agents(ws);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "reviewer");
  EXPECT_EQ(listed[0].title, "审阅者");
  EXPECT_EQ(listed[0].ws, canonical_path_string(ws));

  ASSERT_TRUE(ws_scope_delete_agent(services, ws.string(), "reviewer"));
  EXPECT_FALSE(fs::exists(workspace_agent_file_path(ws, "reviewer")));
  // Deleting an agent that is already gone still succeeds and still refreshes, so one save and two
  // deletes make 3.
  ASSERT_TRUE(ws_scope_delete_agent(services, ws.string(), "reviewer"));
  EXPECT_EQ(refreshes, 3);
}

TEST_F(WorkspaceEquipment, RefusedWritesChangeNothingAndRefreshNothing) {
  // Registers kit_agent as an agent carried by the plug-in "kit", which sets up the plug-in name
  // refusal below.
  agents->refresh_runtime_agents({{"kit", {agent_spec("kit_agent")}}}, {"kit_agent"});
  WsScopeServices no_registry = services;
  no_registry.workspaces = nullptr;
  WsScopeServices no_experts = services;
  no_experts.experts = nullptr;
  const std::string unregistered = (rig.dir / "elsewhere").string();
  // The folder exists on disk, so the refusal comes from its not being registered, not from a
  // missing path.
  fs::create_directories(unregistered);
  // Shared tail of the name error; each case puts the offending name in front of it.
  const std::string snake = "无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）";

  struct Case {
    const char* what;
    std::function<AppResult<void>()> write;
    AppError error;
  };
  // The lambdas capture locals by reference and run only in the loop below, while those locals are
  // still alive. Each case breaks one precondition and expects the exact error, which also fixes
  // which check answers first.
  const Case cases[] = {
      {"unregistered", [&] { return ws_scope_save_agent(services, unregistered, agent_spec("reviewer")); },
       bad_request("目标位置不是已登记的工作空间")},
      {"blank root", [&] { return ws_scope_delete_agent(services, "  ", "reviewer"); },
       bad_request("目标位置不是已登记的工作空间")},
      {"no registry", [&] { return ws_scope_save_agent(no_registry, ws.string(), agent_spec("reviewer")); },
       bad_request("工作空间不可用")},
      {"upper case", [&] { return ws_scope_save_agent(services, ws.string(), agent_spec("Reviewer")); },
       bad_request("名称「Reviewer」" + snake)},
      {"hyphen before built-in",
       [&] { return ws_scope_save_agent(services, ws.string(), agent_spec("general-purpose")); },
       bad_request("名称「general-purpose」" + snake)},
      {"built-in", [&] { return ws_scope_save_agent(services, ws.string(), agent_spec("explore")); },
       bad_request("名称「explore」与内置子智能体冲突，换一个")},
      {"plug-in agent", [&] { return ws_scope_save_agent(services, ws.string(), agent_spec("kit_agent")); },
       bad_request("名称「kit_agent」由插件携带，随插件启停，不能单独创建")},
      {"path in a name", [&] { return ws_scope_delete_agent(services, ws.string(), "../notes"); },
       bad_request("名称「../notes」" + snake)},
      {"expert without registry",
       [&] { return ws_scope_save_expert(no_experts, ws.string(), expert("analyst")); },
       bad_request("专家注册表未启用")},
      {"expert removal without registry",
       [&]() -> AppResult<void> {
         // Removal returns the expert's skills on success, so only its error is carried over to
         // fit the table's void result.
         auto removed = ws_scope_remove_expert(no_experts, ws.string(), "analyst");
         if (!removed) return std::unexpected(removed.error());
         return {};
       },
       bad_request("专家注册表未启用")},
      {"invalid expert id", [&] { return ws_scope_save_expert(services, ws.string(), expert("Bad Id")); },
       bad_request("id「Bad Id」无效：小写字母开头，仅小写字母/数字/-/_，≤48 字符，且不用 Windows 保留名")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = c.write();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Checked once after the loop, so it covers all the cases together: no refresh ran and not even
  // the .agents folder was created.
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(fs::exists(ws / ".agents"));

  // Without an agent registry only the name rule applies.
  WsScopeServices no_agents = services;
  no_agents.agents = nullptr;
  // The same "explore" was refused above as a built-in name; with a null agent registry that check
  // has nothing to consult and the save goes through.
  ASSERT_TRUE(ws_scope_save_agent(no_agents, ws.string(), agent_spec("explore")));
  EXPECT_TRUE(fs::exists(workspace_agent_file_path(ws, "explore")));
}

TEST_F(WorkspaceEquipment, AWorkspaceExpertIsSavedListedAndRemoved) {
  ASSERT_TRUE(ws_scope_save_expert(services, ws.string(), expert("analyst")));
  EXPECT_TRUE(fs::is_directory(workspace_experts_dir(ws) / "analyst"));
  const std::string canonical = canonical_path_string(ws);
  // The default workspace comes first and keeps its group although it has no entries. A group's
  // path is the workspace root, while an entry's ws is the canonical path string.
  EXPECT_EQ(
      text(ws_scope_expert_groups(services)),
      R"([{"name":"默认工作空间","path":")" + default_root().string() +
          R"(","entries":[]},{"name":"项目","path":")" + ws.string() +
          R"(","entries":[{"id":"analyst","name":"分析师","avatar":"","description":"","invalid":null,"ws":")" +
          canonical + R"("}]}])");
  const auto removed = ws_scope_remove_expert(services, ws.string(), "analyst");
  ASSERT_TRUE(removed) << removed.error().text;
  // The returned list is the skills of the profile that was just deleted.
  EXPECT_EQ(*removed, (std::vector<std::string>{"report"}));
  EXPECT_FALSE(fs::exists(workspace_experts_dir(ws) / "analyst"));
  EXPECT_EQ(refreshes, 2);
  // Unlike a sub-agent, a missing expert is a NotFound error, and the failed call does not
  // refresh: the count stays at 2, one save plus one removal.
  EXPECT_EQ(ws_scope_remove_expert(services, ws.string(), "analyst").error(),
            (AppError{AppErrorKind::NotFound, "专家 'analyst'"}));
  EXPECT_EQ(refreshes, 2);
}

TEST_F(WorkspaceEquipment, ListingsHaveOneGroupPerExistingWorkspace) {
  write_file(ws / ".agents" / "plugins" / "kit" / "zel-plugin" / "plugin.json",
             R"({"name":"kit","version":"1.2.0","description":"工具包"})");
  // Registered first and deleted afterwards, so the registry holds an entry whose folder no longer
  // exists. The exact listings below leave it out.
  const fs::path gone = rig.dir / "gone";
  fs::create_directories(gone);
  ASSERT_TRUE(registry->add_local_workspace_entry(gone.string(), std::nullopt));
  fs::remove_all(gone);

  const auto plugins = scan_plugin_components(ws);
  ASSERT_EQ(plugins.size(), 1u);
  // Computed from the scanned component, so the expected row and the trust call below use the same
  // value.
  const std::string digest = ws_plugin_digest(plugins[0]);
  const std::string plugin_row =
      R"({"name":"kit","dir":")" + plugins[0].dir.string() + R"(","ws":")" + canonical_path_string(ws) +
      R"(","digest":")" + digest +
      R"(","trusted":false,"version":"1.2.0","description":"工具包","mcp":[],"hooks":[],"commands":[],"agents":[],"skills":[]})";
  const std::string default_group =
      R"({"name":"默认工作空间","path":")" + default_root().string() + R"(","rows":[],"pending":0})";
  EXPECT_EQ(text(list_ws_plugins(services)), "[" + default_group + R"(,{"name":"项目","path":")" +
                                                 ws.string() + R"(","rows":[)" + plugin_row +
                                                 R"(],"pending":1}])");
  // Trust is granted by digest. The listing is then built again, and the project group, at index 1
  // after the default one, drops from 1 pending to 0.
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, ws, {digest}, true));
  EXPECT_EQ(list_ws_plugins(services)[1]["pending"], 0);

  // Connectors: a row without "trusted" counts as pending.
  EXPECT_EQ(text(ws_scope_connector_groups(services)), "[]");
  // Called with a workspace root; any root other than the project's gets no rows, so the default
  // group stays empty.
  services.workspace_connectors = [&](const fs::path& root) {
    std::vector<WorkspaceConnector> rows;
    if (root != ws) return rows;
    WorkspaceConnector trusted;
    trusted.name = "search";
    trusted.digest = "d1";
    trusted.trusted = true;
    // Copied from the trusted row so that only name, digest and trust differ.
    WorkspaceConnector untrusted = trusted;
    untrusted.name = "files";
    untrusted.digest = "d2";
    untrusted.trusted = false;
    rows = {trusted, untrusted};
    return rows;
  };
  const Json connectors = ws_scope_connector_groups(services);
  // The default and project workspaces; the deleted one is absent here as well.
  ASSERT_EQ(connectors.size(), 2u);
  // Fields the test never set, such as enabled, run and approval, appear with the defaults of
  // WorkspaceConnector, so changing a default changes this text. Only "files" is untrusted, hence
  // pending 1.
  EXPECT_EQ(
      text(connectors[1]),
      R"({"name":"项目","path":")" + ws.string() +
          R"(","rows":[{"name":"search","enabled":true,"digest":"d1","trusted":true,"description":null,)"
          R"("run":{"type":"stdio","command":"","args":[],"env":[]},"approval":"on-request"},)"
          R"({"name":"files","enabled":true,"digest":"d2","trusted":false,"description":null,)"
          R"("run":{"type":"stdio","command":"","args":[],"env":[]},"approval":"on-request"}],"pending":1})");
}

TEST_F(WorkspaceEquipment, ListingsAreEmptyWithoutTheirServices) {
  // Only the workspace registry is set. Each listing also needs its own source, and without it the
  // result is an empty array rather than groups with empty rows.
  WsScopeServices bare;
  bare.workspaces = registry;
  EXPECT_EQ(text(list_ws_plugins(bare)), "[]");
  EXPECT_EQ(text(ws_scope_expert_groups(bare)), "[]");
  EXPECT_EQ(text(ws_scope_connector_groups(bare)), "[]");
  // The reverse case: the market and expert registry are present, but there is no registry to
  // supply workspaces.
  services.workspaces = nullptr;
  EXPECT_EQ(text(list_ws_plugins(services)), "[]");
  EXPECT_EQ(text(ws_scope_expert_groups(services)), "[]");
}

}  // namespace
}  // namespace agent::app::workspace_equipment_test
