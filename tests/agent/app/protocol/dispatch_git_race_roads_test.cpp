// The roads by which the application's own writers could reach a repository's git directory while
// a git call holds the workspace: a git directory named in another case by the work tree's `.git`
// file, a screenshot saved over a file there, the workbench's saves of the workspace's connectors
// and experts (and an expert's removal) through a link. Past the call's checks, each writer is refused and
// the git directory stays as it was judged.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/tools/git/git_tool.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::snapshot;

constexpr const char* kHeld = "其间不能改动仓库的 .git 目录";

// The names whose entry differs between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before)
    if (!after.contains(name) || after.at(name) != bytes) out.push_back(name);
  for (const auto& [name, bytes] : after)
    if (!before.contains(name)) out.push_back(name);
  return out;
}

class DispatchGitRaceRoads : public dispatch_git_rig::DispatchGitTest {
 protected:
  DispatchGitRaceRoads() {
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    EXPECT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
    // The work tree's `.git` file names its git directory in another case, as git takes it.
    fs::rename(work_ / ".git", work_ / ".GIT");
    put(work_ / ".git", "gitdir: .GIT\n");
    // A link by which the workspace's own folder of the workbench leads into the git directory.
    fs::create_directory_symlink(".GIT", work_ / ".agents");
  }

  // A tool of the built application called in the workspace, on a loop of its own (the seam runs
  // inside the git call); its answer.
  Json tool_call(const std::string& name, Json args) {
    const auto tool = rig_.app->agent->tools().get_tool(name);
    if (tool == nullptr) return Json{{"error", "no tool " + name}};
    ToolContext ctx;
    ctx.roots = {work_};
    asio::io_context io;
    auto done = asio::co_spawn(io, tool->call(std::move(args), ctx), asio::use_future);
    io.run();
    auto result = done.get();
    return result ? result->value : Json{{"error", "the tool failed"}};
  }
};

TEST_F(DispatchGitRaceRoads, NoWriterOfTheApplicationReachesTheHeldGitDirectory) {
  if (!fs::exists(work_ / ".GIT/config")) GTEST_SKIP() << "no repository";
  const TrustStore trust(rig_.dir.path() / "trust.json");
  const struct {
    std::string road;
    std::function<std::string()> write;  // the refusal, or what the writer answered
    std::function<void()> prepare = [] {};
  } roads[] = {
      {"fs_write into the git directory of another case",
       [&] {
         return tool_call("fs_write", Json{{"path", ".GIT/config"}, {"content", "[core]\n"}}).dump();
       }},
      {"fs_edit there",
       [&] {
         return tool_call("fs_edit", Json{{"path", ".GIT/config"},
                                          {"old_string", "[core]"},
                                          {"new_string", "[core]\n\tfsmonitor = true"}})
             .dump();
       }},
      {"a screenshot saved over a file there",
       [&] {
         return tool_call("browser_screenshot",
                          Json{{"url", rig_.chat->base_url()}, {"path", ".GIT/config"}, {"wait_ms", 500}})
             .dump();
       }},
      {"the workspace's connectors saved through a link",
       [&] {
         auto saved = ws_mcp_update(trust, work_, mcp::McpConfig{});
         return saved ? std::string("saved") : saved.error();
       }},
      {"a workspace's expert saved through a link",
       [&] {
         ExpertProfile profile;
         profile.id = "writer";
         profile.name = "Writer";
         profile.prompt = "write\n";
         auto saved = save_expert_bundle(*rig_.app->experts, work_, profile);
         return saved ? std::string("saved") : saved.error().text;
       }},
      {"a workspace's expert removed through a link",
       [&] {
         auto removed = remove_expert_in_root(*rig_.app->experts, work_, "old");
         return removed ? std::string("removed") : removed.error().text;
       },
       [&] { put(work_ / ".GIT/experts/old/meta.json", "{}\n"); }},
  };
  struct Unset {
    ~Unset() { testing_git_after_checks(nullptr); }
  } unset;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    road.prepare();
    const auto judged = snapshot(work_ / ".GIT");
    std::string answer;
    testing_git_after_checks([&](const fs::path&) { answer = road.write(); });
    const Json out = turn_call("status", {});
    EXPECT_TRUE(out.contains("exit_code")) << out.dump();
    EXPECT_NE(answer.find(kHeld), std::string::npos) << answer;
    EXPECT_EQ(changed(judged, snapshot(work_ / ".GIT")), std::vector<std::string>{});
    testing_git_after_checks(nullptr);
  }
  // Past the call, a write there passes again.
  EXPECT_EQ(tool_call("fs_write", Json{{"path", ".GIT/description"}, {"content", "x\n"}}).value("bytes", 0),
            2);
}

}  // namespace
}  // namespace agent::app::dispatch_rig
