// The application's workspace layer: session and request lookups, the six workspace methods with the
// policy following each successful change, the file requests on the blocking pool, and the
// workspace scope refresh feeding its sinks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/sessions/session_store.hpp"
#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "agent/app/workspaces/workspace_methods.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"
#include "agent/app/workspaces/ws_scope.hpp"
#include "base/runtime.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

// Drives the workspace functions through one services bundle that shares a registry, a policy
// agent, a recording browser and a session store. The tests change the registry or the bundle and
// then look for the effect elsewhere: in the agent's policy roots, the browser's list of opened
// folders, the sinks or the JSON answered. The fixture has to open the session store before it
// fills the bundle. Coroutine requests start on the runtime's executor while the test thread
// waits, so the tests read as sequential code.
class CountingBrowser final : public WorkspaceBrowser {
 public:
  base::Status open_folder(const fs::path& folder) override {
    // Kept in call order, so comparing the whole list catches an extra call as well as a missing
    // one.
    opened.push_back(folder);
    return {};
  }
  base::Status show_item(const fs::path&) override { return {}; }
  std::vector<fs::path> opened;
};

class WorkspaceMethodsTest : public workspace_rig::LoadedWorkspaceRig {
 protected:
  void SetUp() override {
    LoadedWorkspaceRig::SetUp();
    // A fatal assertion in the base set-up returns from that function only; without this test the
    // lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto store = store_open(root() / "data");
    ASSERT_TRUE(store);
    sessions_ = *store;
    // Filled last, because the bundle takes the members' present values: a store put into
    // sessions_ afterwards would not reach it.
    services_ = WorkspaceServices{registry_, workspace_rig::policy_agent(), browser_, sessions_};
  }
  // Saves a record with just an id and a workspace id, which is not compared with the registry
  // here, so a test can bind a workspace that is not registered. The ASSERT ends this helper only;
  // the calling test goes on after a failed save.
  void bind_session(const std::string& id, std::optional<std::string> workspace) {
    SessionMeta meta;
    meta.id = id;
    meta.workspace_id = std::move(workspace);
    ASSERT_TRUE(sessions_->save_meta(meta));
  }
  std::vector<fs::path> roots() const { return services_.agent->policy_snapshot().roots; }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // use_future turns the end of the coroutine into a std::future, and get() blocks until then
    // and rethrows an exception that left the coroutine. Call it from the test thread: a thread of
    // the runtime could end up waiting for work it has to run itself.
    return boost::asio::co_spawn(runtime_.executor(), std::move(op), boost::asio::use_future).get();
  }

  // Declared before the other members of this class, so it is destroyed after them.
  base::Runtime runtime_;
  std::shared_ptr<FileSessionStore> sessions_;
  std::shared_ptr<CountingBrowser> browser_ = std::make_shared<CountingBrowser>();
  WorkspaceServices services_;
};

TEST_F(WorkspaceMethodsTest, SessionLookups) {
  const fs::path local = outside("code");
  ASSERT_TRUE(registry_->add_local_workspace_entry(local.string(), {}));
  // Adding an entry also makes it current, which is how the generated id is found here.
  const std::string local_id = registry_->current_workspace()->id;
  bind_session("s-local", local_id);
  bind_session("s-none", std::nullopt);
  // No entry has this id: the session exists but its workspace cannot be found.
  bind_session("s-gone", "ws-removed");
  const WorkspaceRegistry* registry = registry_.get();

  EXPECT_EQ(session_workspace_root(registry, *sessions_, "s-local").value(), local);
  EXPECT_EQ(session_workspace_entry(registry, *sessions_, "s-local")->name, "code");
  // A session without a workspace, one whose workspace is not registered, and an id never saved
  // all count as "nothing": the root lookup succeeds with an empty value instead of failing.
  for (const char* nothing : {"s-none", "s-gone", "unknown"}) {
    EXPECT_EQ(session_workspace_root(registry, *sessions_, nothing).value(), std::nullopt) << nothing;
    EXPECT_EQ(session_workspace_entry(registry, *sessions_, nothing), std::nullopt) << nothing;
  }
  // Without a registry the root lookup fails and the entry lookup answers nothing.
  EXPECT_EQ(session_workspace_root(nullptr, *sessions_, "s-local").error().text, "工作空间未启用");
  EXPECT_EQ(session_workspace_entry(nullptr, *sessions_, "s-local"), std::nullopt);
  EXPECT_EQ(selected_workspace_id(registry), local_id);
  EXPECT_EQ(selected_workspace_root(registry), local);
  EXPECT_EQ(selected_workspace_id(nullptr), std::nullopt);
}

TEST_F(WorkspaceMethodsTest, RegisteredWorkspaceCheck) {
  const fs::path local = outside("code");
  ASSERT_TRUE(registry_->add_local_workspace_entry(local.string(), {}));
  // A second name for the registered folder. Asking by it must give the registered path, so the
  // match cannot be on the text of the path alone.
  fs::create_directory_symlink(local, dir_.path() / "alias");
  const WorkspaceRegistry* registry = registry_.get();
  using Answer = AppResult<std::optional<fs::path>>;
  // Folds the three outcomes into one string: the path, "nothing" for a success without a value,
  // or the error text behind a "!" that keeps it apart from a path.
  auto text = [](const Answer& a) {
    return a ? (*a ? (*a)->string() : std::string("nothing")) : "!" + a.error().text;
  };
  // No path and a blank path are successes without a value, while a path that is given but not
  // registered, such as /nowhere below, is an error.
  EXPECT_EQ(text(resolve_registered_workspace(registry, std::nullopt)), "nothing");
  EXPECT_EQ(text(resolve_registered_workspace(registry, std::string_view("  "))), "nothing");
  EXPECT_EQ(text(resolve_registered_workspace(registry, std::string_view(local.string() + "/"))),
            local.string());
  EXPECT_EQ(text(resolve_registered_workspace(registry, std::string_view((dir_.path() / "alias").string()))),
            local.string());
  EXPECT_EQ(text(resolve_registered_workspace(registry, std::string_view("/nowhere"))),
            "!目标位置不是已登记的工作空间");
  EXPECT_EQ(text(resolve_registered_workspace(nullptr, std::string_view("/x"))), "!工作空间不可用");
}

TEST_F(WorkspaceMethodsTest, MethodsMoveThePolicyOnlyOnSuccess) {
  auto created = create_workspace(services_, "项目");
  ASSERT_TRUE(created);
  // The folder name holds a generated id, so the path is taken from the answer.
  const fs::path ws_folder((*created)["current"]["path"].get<std::string>());
  EXPECT_EQ(roots(), std::vector<fs::path>{ws_folder});
  // The name is taken by now, and no entry has the id "nope" on the next line; the roots must stay
  // those of the first create after both failures.
  EXPECT_FALSE(create_workspace(services_, "项目"));
  EXPECT_FALSE(select_workspace(services_, std::string_view("nope")));
  EXPECT_EQ(roots(), std::vector<fs::path>{ws_folder});
  ASSERT_TRUE(select_workspace(services_, std::nullopt));
  EXPECT_EQ(roots(), std::vector<fs::path>{default_folder()});
  const fs::path local = outside("code");
  ASSERT_TRUE(add_local_workspace(services_, local.string(), std::nullopt));
  EXPECT_EQ(roots(), std::vector<fs::path>{local});
  const std::string local_id = registry_->current_workspace()->id;
  // Removing the current workspace makes the default one current, so the policy has to move
  // although nothing was selected.
  auto removed = remove_workspace(services_, local_id);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["current"]["id"], "default");
  EXPECT_EQ(roots(), std::vector<fs::path>{default_folder()});
  // Listing and opening leave the policy alone.
  services_.agent->policy_update(AgentPolicy{});
  // The policy was just emptied, so a call here that synced the roots would fill them and fail the
  // last check. The two entries are the default and "项目", as the local one was removed.
  EXPECT_EQ(list_workspaces(services_).value()["workspaces"].size(), 2u);
  EXPECT_EQ(open_workspace_folder(services_, "default").value(),
            (base::Json{{"opened", default_folder().string()}}));
  EXPECT_EQ(browser_->opened, std::vector<fs::path>{default_folder()});
  EXPECT_TRUE(roots().empty());

  // Just the registry is null; the other services are the working ones, so the refusal depends on
  // the registry alone.
  const WorkspaceServices off{nullptr, services_.agent, browser_, sessions_};
  // The braces form an initializer list: the six calls have all run before the loop looks at the
  // first answer.
  for (const auto& answer :
       {list_workspaces(off), create_workspace(off, "x"), add_local_workspace(off, "/", {}),
        remove_workspace(off, "x"), select_workspace(off, {}), open_workspace_folder(off, "x")}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (AppError{AppErrorKind::BadRequest, "工作空间未启用"}));
  }
}

TEST_F(WorkspaceMethodsTest, FileRequestsAnswerTheirObjects) {
  write_file(default_folder() / "notes.md", "hello");
  const fs::path local = outside("code");
  write_file(local / "main.rs", "fn main() {}");
  ASSERT_TRUE(registry_->add_local_workspace_entry(local.string(), {}));
  bind_session("s-local", registry_->current_workspace()->id);
  // The add above made the local workspace current. With the default current again, the search by
  // session cannot find main.rs by falling back to the current workspace.
  ASSERT_TRUE(registry_->select_workspace_entry("default"));
  const auto pool = runtime_.blocking_executor();

  auto listed = run(list_workspace_dir_request(services_, pool, "default", std::nullopt));
  ASSERT_TRUE(listed);
  // The keys are not in alphabetical order, so comparing the text also pins the order in which
  // they are written.
  EXPECT_EQ(listed->dump(),
            R"({"entries":[{"name":"notes.md","path":"notes.md","type":"file","is_symlink":false}]})");
  auto read = run(read_workspace_file_request(services_, pool, "default", "notes.md", std::nullopt));
  EXPECT_EQ(read.value()["content"], "hello");
  // A search named by its session runs in the session's workspace, else in the current one.
  auto by_session = run(search_workspace_files_request(services_, pool, "main", std::nullopt, "s-local"));
  EXPECT_EQ(by_session.value().dump(), R"({"files":[{"name":"main.rs","path":"main.rs","type":"file"}]})");
  // The default folder holds just notes.md, so the search succeeds with an empty list.
  auto current = run(search_workspace_files_request(services_, pool, "main", std::nullopt, std::nullopt));
  EXPECT_EQ(current.value().dump(), R"({"files":[]})");
  EXPECT_EQ(run(reveal_workspace_path_request(services_, pool, "default", "notes.md")).value().dump(),
            R"({"revealed":true})");
  const WorkspaceServices off{nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(run(list_workspace_dir_request(off, pool, "default", std::nullopt)).error().text,
            "工作空间未启用");
  // No limit gives 80; a given one is held between 1 and 200, so 0 becomes 1 and 500 becomes 200.
  EXPECT_EQ(search_limit(std::nullopt), 80u);
  EXPECT_EQ(search_limit(0), 1u);
  EXPECT_EQ(search_limit(500), 200u);
}

TEST_F(WorkspaceMethodsTest, ScopeRefreshFeedsItsSinksInRegistryOrder) {
  const fs::path local = outside("code");
  ASSERT_TRUE(registry_->add_local_workspace_entry(local.string(), {}));
  AgentSpec spec;
  spec.system_prompt = "p";
  spec.name = "in_default";
  ASSERT_TRUE(write_workspace_agent_file(default_folder(), spec, std::nullopt));
  spec.name = "in_local";
  ASSERT_TRUE(write_workspace_agent_file(local, spec, std::nullopt));

  std::vector<std::string> agents;
  std::vector<fs::path> hook_dirs;
  WsScopeSinks sinks;
  // Appends, so the order is kept even over several calls. An agent without a workspace shows "-",
  // which marks those that came from the plugin sink.
  sinks.workspace_agents = [&](std::vector<AgentSpec> specs) {
    for (const auto& s : specs) agents.push_back(s.name + "@" + s.ws.value_or("-"));
  };
  // Unlike the other two, this sink returns agents. They arrive in workspace_agents behind the
  // file agents of the same folder, and the folder's last component in the name tells which folder
  // was asked for.
  sinks.plugin_agents = [](const fs::path& dir) {
    AgentSpec from_plugin;
    from_plugin.name = "plugin_" + dir.filename().string();
    return std::vector<AgentSpec>{from_plugin};
  };
  // Assigns where the agents sink appends; the check after the second collect relies on this
  // difference.
  sinks.hook_dirs = [&](std::vector<fs::path> dirs) { hook_dirs = std::move(dirs); };
  ws_scope_collect_dirs(registry_.get(), sinks);
  const std::string canonical_default = fs::canonical(default_folder()).string();
  EXPECT_EQ(agents, (std::vector<std::string>{"in_default@" + canonical_default, "plugin_default@-",
                                              "in_local@" + local.string(), "plugin_code@-"}));
  EXPECT_EQ(hook_dirs, (std::vector<fs::path>{default_folder(), local}));

  // Without a registry the sinks receive empty lists; unset sinks are skipped.
  ws_scope_collect_dirs(nullptr, sinks);
  // An empty list appends nothing, so the 4 agents of the first collect remain, while hook_dirs is
  // empty only if its sink was called again with an empty list.
  EXPECT_TRUE(agents.size() == 4 && hook_dirs.empty());
  ws_scope_collect_dirs(registry_.get(), WsScopeSinks{});
}

}  // namespace
}  // namespace agent::app
