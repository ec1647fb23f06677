// The git tool as the built application holds it: a repository in the workspace whose settings
// move the work tree outside is refused, and nothing lands there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_rig {
namespace {

TEST(DispatchGitTool, TheApplicationsGitToolKeepsTheRepositoryInTheWorkspace) {
  DispatchRig rig;
  const fs::path work = rig.dir.path() / "repo";
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside);
  { std::ofstream(work / "f.txt") << "one\n"; }
  // The prefix is repeated before every chained git command; its cd takes an absolute path, so
  // repeating it is harmless.
  const std::string in = "cd '" + work.string() + "' && GIT_CONFIG_NOSYSTEM=1 git ";
  ASSERT_EQ(std::system((in + "init -q && " + in + "add f.txt && " + in +
                         "-c user.name=t -c user.email=t@e.invalid commit -q -m one")
                            .c_str()),
            0);

  const auto git = rig.app->agent->tools().get_tool("git");
  ASSERT_NE(git, nullptr);
  // Blocks the test thread on the future until the coroutine finishes, so the rig's executor has
  // to run on another thread. With work as the only root, its sibling folder outside lies beyond
  // the workspace.
  const auto call = [&](Json args) {
    ToolContext ctx;
    ctx.roots = {work};
    auto done =
        asio::co_spawn(rig.runtime.executor(), git->call(std::move(args), ctx), asio::use_future).get();
    EXPECT_TRUE(done.has_value());
    // A failed call yields null Json, on which the lookups below give null, so the expectations
    // fail instead of throwing.
    return done ? done->value : Json();
  };
  // Succeeds before core.worktree is set, which ties the later refusals to that setting.
  auto status = call(Json{{"subcommand", "status"}, {"args", Json::array({"--porcelain"})}});
  EXPECT_EQ(status["exit_code"], 0) << status.dump();

  ASSERT_EQ(std::system((in + "config core.worktree '" + outside.string() + "'").c_str()), 0);
  // One reading and one writing subcommand: with the moved work tree, checkout -- . would write
  // f.txt into outside.
  for (const char* subcommand : {"status", "checkout"}) {
    auto refused = call(Json{{"subcommand", subcommand}, {"args", Json::array({"--", "."})}});
    EXPECT_EQ(refused["error"], "git: 仓库设置 core.worktree 把工作树指到了工作区之外（" +
                                    fs::canonical(outside).string() + "），已拒绝执行")
        << refused.dump();
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace agent::app::dispatch_rig
