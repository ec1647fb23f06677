// Building the agent application: what a build from an empty data directory leaves on disk, the
// tools in the registry, the three fatal failures (after which nothing was started in the
// background), a damaged mcp.json, independent builds over one directory, the waiting limits of an
// attended application, the vision model of the screen-driving tool, the application callbacks, and
// the shutdown that leaves one server process per connector across a rebuild.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/agent_assembly.hpp"
#include "agent/app/app_callbacks.hpp"
#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/models/demo_model.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/protocol/protocol_entry.hpp"
#include "agent/app/skills/skills_fixture.hpp"
#include "agent/app/workspaces/workspace_entry.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/tools/builtin_registry.hpp"
#include "base/json_reader.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A build over one data directory with recording background starts: every connection and every
// default-connector start is counted, and none of them does anything.
struct BuildRig {
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  test_support::TempDir dir;
  std::shared_ptr<agent_test::MemoryKeyStore> keys = std::make_shared<agent_test::MemoryKeyStore>();
  std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> default_starts = std::make_shared<std::atomic<int>>(0);

  fs::path root() const { return dir.path() / "agent"; }
  fs::path work() const { return dir.path() / "work"; }

  AgentAppConfig config() const {
    AgentAppConfig c(work(), root(), std::make_shared<DemoModel>());
    c.default_workspace = work();  // as a workbench whose `workdir` names it
    c.runtime = runtime.executor();
    c.blocking = runtime.blocking_executor();
    c.keys = keys;
    c.model_config = ModelProviderConfig{};  // the host's values: no model endpoint
    c.connect = [counter = connects](std::shared_ptr<McpHub>, std::string) -> boost::asio::awaitable<void> {
      ++*counter;
      co_return;
    };
    c.start_default_connectors = [counter = default_starts](const base::Executor&, std::shared_ptr<Market>) {
      ++*counter;
    };
    return c;
  }

  AppResult<std::shared_ptr<AgentApp>> build() { return build_agent_app(config()); }

  // Everything below the data directory, relative, in name order.
  std::set<std::string> tree() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      names.insert(fs::relative(entry.path(), root()).generic_string());
    return names;
  }

  void shutdown(AgentApp& app) {
    boost::asio::co_spawn(runtime.executor(), app.shutdown(), boost::asio::use_future).get();
  }
};

std::vector<std::string> tool_names(const ToolRegistry& tools) {
  std::vector<std::string> names;
  for (const auto& spec : tools.list_tool_specs()) names.push_back(spec.name);
  return names;
}

// Tools 1-39 and 45 in registration order (the five connector tools are registered with the hub).
const std::vector<std::string> kRegisteredTools = {"echo",
                                                   "clock",
                                                   "add",
                                                   "danger_rm",
                                                   "fs_read",
                                                   "fs_write",
                                                   "fs_edit",
                                                   "fs_remove",
                                                   "apply_patch",
                                                   "shell",
                                                   "sleep",
                                                   "grep",
                                                   "glob",
                                                   "git",
                                                   "run_tests",
                                                   "repo_map",
                                                   "update_plan",
                                                   "data_describe",
                                                   "chart",
                                                   "load_skill",
                                                   "save_skill",
                                                   "save_expert",
                                                   "save_team",
                                                   "ask_user",
                                                   "form_card",
                                                   "exit_plan",
                                                   "escalate",
                                                   "get_context_usage",
                                                   "code_run",
                                                   "task",
                                                   "lsp",
                                                   "doc_read",
                                                   "xlsx_write",
                                                   "pptx_write",
                                                   "web_fetch",
                                                   "browser_read",
                                                   "browser_screenshot",
                                                   "browser_do",
                                                   "computer_use",
                                                   "mcp_resource_list",
                                                   "mcp_resource_read",
                                                   "mcp_prompt_list",
                                                   "mcp_prompt_get",
                                                   "http_upload",
                                                   "web_search"};

TEST(AgentBuilder, EmptyDataDirectoryBuildsWithEveryToolAndOnlyWhatServicesCreate) {
  BuildRig rig;
  fs::create_directories(rig.root());
  auto app = rig.build();
  ASSERT_TRUE(app) << app.error().text;

  // The registry lists by name; the set is the registration list's.
  std::vector<std::string> golden = kRegisteredTools;
  std::sort(golden.begin(), golden.end());
  EXPECT_EQ(tool_names((*app)->tools), golden);
  EXPECT_EQ(tool_names((*app)->agent->tools()), golden);

  const auto tree = rig.tree();
  EXPECT_TRUE(fs::is_directory(rig.root() / "data/sessions"));
  for (const char* absent : {"config/mcp.json", "config/hooks.json", "config/skills.json", "security",
                             "experts", "teams", "auth.json", "data/memories"})
    EXPECT_FALSE(tree.contains(absent)) << absent;
  EXPECT_FALSE((*app)->portal);
  EXPECT_FALSE((*app)->portal_auth);
  EXPECT_FALSE((*app)->data_auth);
  EXPECT_EQ((*app)->config_dir, rig.root() / "config");
  EXPECT_EQ((*app)->skills_dir, rig.root() / "data/skills");
  EXPECT_EQ((*app)->mcp_trust_file, rig.root() / "security/workspace-mcp-trust-v1.json");
  EXPECT_EQ(rig.default_starts->load(), 1);
  rig.shutdown(**app);
}

// A new user's first saves land on a freshly built data directory.
TEST(AgentBuilder, FirstSavesLandOnAFreshDataDirectory) {
  BuildRig rig;
  auto app = rig.build();
  ASSERT_TRUE(app) << app.error().text;

  mcp::McpServerEntry entry;
  entry.transport = mcp::HttpTransport{"http://127.0.0.1:9/mcp", {}};
  entry.enabled = false;
  auto added = (*app)->hub->add_user_connector("first", entry);
  EXPECT_TRUE(added) << added.error();
  EXPECT_TRUE(fs::is_regular_file(rig.root() / "config/mcp.json"));

  set_market_hidden(*(*app)->market, "skill", "demo", true);
  EXPECT_TRUE(fs::is_regular_file((*app)->market->hidden_path()));
  rig.shutdown(**app);
}

TEST(AgentBuilder, FatalFailuresStartNothingInTheBackground) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> damage;
  };
  const std::vector<Case> cases = {
      {"a file where the sessions directory goes",
       [](const fs::path& root) { write_text(root / "data/sessions", "x"); }},
      {"a file where the default workspace's folder goes",
       [](const fs::path& root) { write_text(root.parent_path() / "work", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRig rig;
    write_text(rig.root() / "config/mcp.json", R"({"one":{"type":"stdio","command":"true","enabled":true}})");
    c.damage(rig.root());
    auto app = rig.build();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind, AppErrorKind::Io);
    EXPECT_FALSE(app.error().text.empty());
    // Whatever the runtime had queued has run by the time a posted marker runs.
    boost::asio::co_spawn(
        rig.runtime.executor(), []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future)
        .get();
    EXPECT_EQ(rig.connects->load(), 0);
    EXPECT_EQ(rig.default_starts->load(), 0);
  }
}

TEST(AgentBuilder, DamagedConnectorFileIsAWarningAndTheHubStartsEmpty) {
  test_support::LogCapture log;
  BuildRig rig;
  write_text(rig.root() / "config/mcp.json", "{ not json");
  auto app = rig.build();
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_TRUE((*app)->hub->enabled_connector_names().empty());
  EXPECT_NE(log.text().find("mcp.json 载入失败（设置页可见详情）："), std::string::npos) << log.text();
  rig.shutdown(**app);
}

TEST(AgentBuilder, TwoBuildsOverOneDirectoryAreIndependent) {
  BuildRig rig;
  auto first = rig.build();
  auto second = rig.build();
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->agent, (*second)->agent);
  EXPECT_NE((*first)->hub, (*second)->hub);
  EXPECT_NE((*first)->model_slot, (*second)->model_slot);
  (*first)->tools.register_tool(std::make_shared<EchoTool>());
  ASSERT_TRUE((*first)->tools.unregister_tool("echo"));
  EXPECT_TRUE((*second)->tools.get_tool("echo"));
  // Subscribers of one bus see nothing of the other.
  auto receiver = (*second)->bus.subscribe();
  (*first)->bus.bus_publish("skills", EventKind::SkillsChanged{});
  EXPECT_FALSE(receiver.try_receive());
  rig.shutdown(**first);
  rig.shutdown(**second);
}

TEST(AgentBuilder, AttendedApplicationWaitsWithLimitsAndUnattendedUsesTheHandler) {
  BuildRig rig;
  auto attended_config = rig.config();
  attended_config.ui_attached = true;
  auto attended = build_agent_app(std::move(attended_config));
  ASSERT_TRUE(attended) << attended.error().text;
  EXPECT_EQ((*attended)->questions.timeout(), std::chrono::seconds(1800));
  EXPECT_EQ((*attended)->forms.timeout(), std::chrono::seconds(1800));
  ASSERT_TRUE((*attended)->approvals);
  EXPECT_EQ((*attended)->approvals->timeout(), std::chrono::seconds(300));
  EXPECT_EQ((*attended)->agent->approval_gate(), (*attended)->approvals);

  auto handler = default_approval_gate();
  auto unattended_config = rig.config();
  unattended_config.approval_handler = handler;
  auto unattended = build_agent_app(std::move(unattended_config));
  ASSERT_TRUE(unattended);
  EXPECT_FALSE((*unattended)->questions.timeout());
  EXPECT_FALSE((*unattended)->forms.timeout());
  EXPECT_FALSE((*unattended)->approvals);
  EXPECT_EQ((*unattended)->agent->approval_gate(), handler);
  rig.shutdown(**attended);
  rig.shutdown(**unattended);
}

TEST(AgentBuilder, PortalEndpointAndRequestMembers) {
  BuildRig rig;
  auto config = rig.config();
  config.set_portal_base_url("https://portal.example//");
  config.system = "系统";
  config.register_enabled = false;
  auto app = build_agent_app(std::move(config));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->portal);
  EXPECT_EQ((*app)->portal->base_url, "https://portal.example");
  EXPECT_EQ((*app)->portal->user, "admin");
  EXPECT_EQ((*app)->portal_auth, rig.root() / "auth.json");
  EXPECT_EQ((*app)->system, "系统");
  EXPECT_FALSE((*app)->register_enabled);
  rig.shutdown(**app);
}

TEST(AgentBuilder, SlashMenuOfAnExpertSessionMarksTheExpertsMountedSkills) {
  BuildRig rig;
  auto app = rig.build();
  ASSERT_TRUE(app) << app.error().text;
  skills_test::add_skill((*app)->skills_dir, "shared", "s");
  skills_test::add_skill((*app)->skills_dir, "other", "o");
  ExpertProfile expert;
  expert.id = "e1";
  expert.name = "专家";
  expert.description = "d";
  expert.author = "我";
  expert.version = "1.0.0";
  expert.prompt = "你是专家。";
  expert.skills = {"shared"};
  ASSERT_TRUE(save_expert_bundle(*(*app)->experts, std::nullopt, expert));
  SessionMeta meta;
  meta.id = "s1";
  meta.persona = "expert:e1";
  ASSERT_TRUE((*app)->store->save_meta(meta));

  // The menu as the page asks for it: the expert's mounted skill is marked, and only in its session.
  const auto menu = [&](const std::string& request) {
    const std::string text =
        boost::asio::co_spawn(rig.runtime.executor(), protocol::dispatch_protocol_request(**app, request),
                              boost::asio::use_future)
            .get();
    auto reply = base::parse_json_text(text, base::decode_json_value);
    EXPECT_TRUE(reply && (*reply)["ok"] == true) << text;
    return reply ? (*reply)["data"]["skills"] : Json::array();
  };
  const Json in_session = menu(R"({"cmd":"list_slash","session_id":"s1"})");
  ASSERT_TRUE(std::any_of(in_session.begin(), in_session.end(), [](const Json& row) {
    return row["name"] == "shared";
  })) << in_session.dump();
  for (const auto& row : in_session)
    EXPECT_EQ(row.contains("mounted"), row["name"] == "shared") << row.dump();
  for (const auto& row : menu(R"({"cmd":"list_slash"})")) EXPECT_FALSE(row.contains("mounted")) << row.dump();
  rig.shutdown(**app);
}

TEST(AgentBuilder, DataDirectoryFromTheRequestThenTheEnvironmentAndWorkRootsFromTheWorkspace) {
  BuildRig rig;
  auto config = rig.config();
  config.data_dir.clear();
  ::setenv("ZEL_AGENT_DATA_DIR", rig.root().c_str(), 1);
  auto app = build_agent_app(std::move(config));
  ::unsetenv("ZEL_AGENT_DATA_DIR");
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_EQ((*app)->data_root, rig.root());
  EXPECT_TRUE(fs::is_directory(rig.root() / "data/sessions"));
  // The current workspace's folder replaces the work directory as the only work root.
  const auto current = (*app)->workspaces->current_workspace_path();
  ASSERT_TRUE(current);
  EXPECT_EQ((*app)->agent->policy_snapshot().roots, std::vector<fs::path>{*current});
  EXPECT_EQ((*app)->agent->policy_snapshot().identity.user, "desktop-user");
  EXPECT_EQ((*app)->agent->policy_snapshot().max_steps, 500u);
  rig.shutdown(**app);
}

TEST(VisionChoice, RequestThenEnvironmentThenDefaults) {
  auto endpoint = [](std::string base_url, std::string model) {
    ModelProviderConfig config;
    config.base_url = std::move(base_url);
    config.api_key = "k";
    config.model = std::move(model);
    return config;
  };
  const auto deepseek = endpoint("https://api.deepseek.com", "chat");
  const auto upper = endpoint("https://api.DeepSeek.com", "chat");
  const auto other = endpoint("https://models.example", "own");
  struct Case {
    std::optional<ModelProviderConfig> config;
    std::optional<std::string> requested;
    const char* env;  // null: unset
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, nullptr, std::nullopt},
      {std::nullopt, "v", "e", std::nullopt},
      {deepseek, std::nullopt, nullptr, "deepseek-v4-flash-vision-exp"},
      {upper, std::nullopt, nullptr, "chat"},
      {other, std::nullopt, nullptr, "own"},
      {deepseek, std::nullopt, "env-vision", "env-vision"},
      {other, std::nullopt, "", ""},
      {deepseek, "asked", "env-vision", "asked"},
  };
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("ZEL_AGENT_VISION_MODEL", c.env, 1);
    else
      ::unsetenv("ZEL_AGENT_VISION_MODEL");
    auto vision = vision_config_for(c.config, c.requested);
    ::unsetenv("ZEL_AGENT_VISION_MODEL");
    ASSERT_EQ(vision.has_value(), c.model.has_value());
    if (!vision) continue;
    EXPECT_EQ(vision->model, *c.model);
    EXPECT_EQ(vision->base_url, c.config->base_url);
    EXPECT_EQ(vision->api_key, "k");
  }
}

TEST(AppCallbacks, DataAccessGateJudgesOnlyExactAnonAsTheConfiguredIdentity) {
  auto client =
      dataauth_client_new("https://auth.example", "default", "desktop-user", true, nullptr, std::nullopt);
  client.store("desktop-user", "exec", true);
  client.store("Anon", "exec", false);
  client.store("", "exec", false);
  auto identity = std::make_shared<SharedAuthIdentity>(CallerIdentity{"default", "desktop-user", {}});
  auto gate = data_access_gate(identity, client);
  EXPECT_TRUE(gate->has_permission(CallerIdentity{"default", "anon", {}}, "exec"));
  EXPECT_FALSE(gate->has_permission(CallerIdentity{"default", "Anon", {}}, "exec"));
  EXPECT_FALSE(gate->has_permission(CallerIdentity{"default", "", {}}, "exec"));
  identity->set(CallerIdentity{"default", "Anon", {}});
  EXPECT_FALSE(gate->has_permission(CallerIdentity{"default", "anon", {}}, "exec"));
}

TEST(AppCallbacks, ProjectRulesProviderAnswersNothingWithoutRules) {
  test_support::TempDir dir;
  auto provider = task_prompt_provider(dir.path() / "config");
  EXPECT_FALSE(provider->rules_for(dir.path()));
  write_text(dir.path() / "AGENTS.md", "规则一");
  auto text = provider->rules_for(dir.path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("规则一"), std::string::npos);
}

TEST(AgentBuilder, ShutdownThenRebuildLeavesOneServerProcess) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  BuildRig rig;
  base::Json entry = base::Json::object();
  entry["type"] = "stdio";
  entry["command"] = hub_test::node_program();
  entry["args"] = base::Json::array({hub_test::everything_script(), "stdio"});
  entry["enabled"] = true;
  base::Json servers = base::Json::object();
  servers["everything"] = std::move(entry);
  write_text(rig.root() / "config/mcp.json", servers.dump());

  // The real connection routine, reporting when it is done.
  auto connected = std::make_shared<std::promise<void>>();
  auto config_for = [&](std::shared_ptr<std::promise<void>> done) {
    auto c = rig.config();
    c.connect = [done](std::shared_ptr<McpHub> hub, std::string name) -> boost::asio::awaitable<void> {
      co_await connect_connector(std::move(hub), std::move(name));
      done->set_value();
    };
    return c;
  };
  auto first = build_agent_app(config_for(connected));
  ASSERT_TRUE(first);
  connected->get_future().wait();
  const int first_pid = hub_test::server_pid_of(*(*first)->hub, "everything");
  ASSERT_GT(first_pid, 0);

  rig.shutdown(**first);
  auto again = std::make_shared<std::promise<void>>();
  auto second = build_agent_app(config_for(again));
  ASSERT_TRUE(second);
  again->get_future().wait();
  const int second_pid = hub_test::server_pid_of(*(*second)->hub, "everything");
  ASSERT_GT(second_pid, 0);
  EXPECT_NE(first_pid, second_pid);
  EXPECT_TRUE(test_support::group_ends(first_pid));
  EXPECT_TRUE(test_support::group_runs(second_pid));

  rig.shutdown(**second);
  EXPECT_TRUE(test_support::group_ends(second_pid));
}

// A crash between writing a temporary file and its rename leaves it behind; the next build
// removes those of a process that is gone and nothing else that looks like one.
TEST(AgentBuilderStaleTemporaries, ACrashedRunsTemporaryFilesAreRemovedAtTheNextBuild) {
  BuildRig rig;
  const fs::path session = rig.root() / "data/sessions/s1";
  const std::string gone = ".meta.json.2147483646.7.tmp";    // a pid past any pid_max
  const std::string kept[] = {".meta.json.1.7.tmp",          // a process that runs
                              "meta.json.2147483646.7.tmp",  // not a hidden name
                              ".meta.json.x.7.tmp", ".2147483646.7.tmp", "notes.tmp"};
  write_text(session / gone, "{");
  write_text(rig.root() / "config" / ".mcp.json.2147483646.0.tmp", "{");
  for (const std::string& name : kept) write_text(session / name, "{");
  auto app = rig.build();
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_FALSE(fs::exists(session / gone));
  EXPECT_FALSE(fs::exists(rig.root() / "config" / ".mcp.json.2147483646.0.tmp"));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(session / name)) << name;
  rig.shutdown(**app);
}

// A workspace is the user's, however deep in the data directory it lies: the sweep leaves the
// files of the default workspace and of a workspace registered inside the data directory alone,
// while it still removes the application's own stale files.
TEST(AgentBuilderSweepOfStaleTemporaries, LeavesEveryWorkspaceAlone) {
  BuildRig rig;
  const std::string gone = ".notes.2147483646.12.tmp";  // the temporary naming, a pid past any pid_max
  const fs::path managed = rig.root() / "data/workspaces/default";
  const fs::path registered = rig.root() / "config/drafts";
  const StoredTime now{std::chrono::system_clock::now()};
  auto list = write_workspace_list(
      {WorkspaceEntry{"default", "默认", managed.string(), WorkspaceKind{WorkspaceKind::Managed{}}, now, now},
       WorkspaceEntry{
           "drafts", "drafts", registered.string(), WorkspaceKind{WorkspaceKind::Local{}}, now, {}}},
      base::JsonLayout::Pretty);
  ASSERT_TRUE(list);
  write_text(rig.root() / "config/workspaces.json", *list);
  for (const fs::path& folder : {managed, managed / "src", registered, rig.root() / "data/workspaces/ws-old"})
    write_text(folder / gone, "the user's own");
  write_text(rig.root() / "data/sessions/s1" / gone, "{");
  write_text(rig.root() / "config" / gone, "{");

  AgentAppConfig config = rig.config();
  config.default_workspace.reset();  // the default workspace in its usual folder
  auto app = build_agent_app(config);
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_FALSE(fs::exists(rig.root() / "data/sessions/s1" / gone));
  EXPECT_FALSE(fs::exists(rig.root() / "config" / gone));
  for (const fs::path& folder : {managed, managed / "src", registered, rig.root() / "data/workspaces/ws-old"})
    EXPECT_TRUE(fs::exists(folder / gone)) << folder;
  rig.shutdown(**app);
}

}  // namespace
}  // namespace agent::app
