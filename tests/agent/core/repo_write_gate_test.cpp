// The gate between git calls and the application's own writers: while a git call holds a
// workspace, a write that would change a git directory below it (by any name or link that leads
// there) is refused and every other write passes; a second git call on the same workspace, or one
// inside or around it, waits for the first, and a hold waits for a write begun before it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/repo_write_gate.hpp"
#include "support/temp_dir.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class RepoWriteGate : public ::testing::Test {
 protected:
  RepoWriteGate() {
    fs::create_directories(work_ / ".git/hooks");
    fs::create_directories(work_ / "sub/.git");
    fs::create_directories(other_ / ".git");
    fs::create_directory_symlink(work_ / ".git", work_ / "plain-name");
    fs::create_directory_symlink(work_, dir_.path() / "work-link");
  }

  // A hold on `workspace` that waits at most `wait`.
  std::expected<RepoGitHold, std::string> hold(
      const fs::path& workspace, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::optional<std::expected<RepoGitHold, std::string>> out;
    asio::co_spawn(io_, taken(workspace, wait, out), asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  static asio::awaitable<void> taken(fs::path workspace, std::chrono::milliseconds wait,
                                     std::optional<std::expected<RepoGitHold, std::string>>& out) {
    out.emplace(co_await repo_git_hold(workspace, wait, std::nullopt));
  }

  asio::io_context io_;
  test_support::TempDir dir_;
  fs::path work_ = dir_.path() / "work";
  fs::path other_ = dir_.path() / "other";
};

TEST_F(RepoWriteGate, AHeldWorkspacesGitDirectoriesRefuseWritesByEveryName) {
  const struct {
    fs::path target;
    bool refused;
  } cases[] = {
      {work_ / ".git/config", true},
      {work_ / ".git/config.worktree", true},
      {work_ / ".git/hooks/pre-commit", true},
      {work_ / ".git/info/attributes", true},
      {work_ / ".git/commondir", true},
      {work_ / ".git/modules/s/config", true},
      {work_ / ".git", true},  // a `.git` file in place of the folder
      {work_ / "sub/.git/config", true},
      {work_ / "new/.git/config", true},
      {work_ / "plain-name/config", true},            // a link to the git directory
      {dir_.path() / "work-link/.git/config", true},  // the workspace by a link
      {work_ / "sub/../.git/config", true},           // a name that climbs back
      {work_ / ".GIT/config", true},  // a git directory of another case (a `.git` file names it)
      {work_ / "sub/.Git/hooks/pre-commit", true},
      {work_ / ".gitx/config", false},
      {work_ / "f.txt", false},
      {work_ / ".gitignore", false},
      {work_ / "a.git/config", false},
      {work_ / "plain-name", true},  // the link itself: a writer that follows it changes the folder
      {other_ / ".git/config", false},
  };
  auto held = hold(work_);
  ASSERT_TRUE(held) << held.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto pass = repo_write_pass({c.target});
    EXPECT_EQ(!pass, c.refused);
    if (!pass) {
      EXPECT_NE(pass.error().find("其间不能改动仓库的 .git 目录"), std::string::npos) << pass.error();
    }
  }
  // One refused target among several refuses the whole write.
  EXPECT_FALSE(repo_write_pass({work_ / "f.txt", work_ / ".git/HEAD"}));
  held = std::unexpected(std::string());  // released
  for (const auto& c : cases) EXPECT_TRUE(repo_write_pass({c.target})) << c.target;
}

TEST_F(RepoWriteGate, AGitCallWaitsForAnotherOnTheSameWorkspaceAndForWritesBegunBefore) {
  auto first = hold(work_);
  ASSERT_TRUE(first);
  for (const fs::path& workspace : {work_, work_ / "sub", dir_.path(), dir_.path() / "work-link"}) {
    auto second = hold(workspace);
    ASSERT_FALSE(second) << workspace;
    EXPECT_NE(second.error().find("另一次 git 调用仍在运行"), std::string::npos) << second.error();
  }
  EXPECT_TRUE(hold(other_));
  first = std::unexpected(std::string());
  EXPECT_TRUE(hold(work_));

  // A write under way below the workspace before the hold holds it back until it ends.
  auto made = repo_write_pass({work_ / "g.txt"});
  ASSERT_TRUE(made);
  std::optional<RepoWritePass> pass(std::move(*made));
  auto waiting = hold(work_);
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().find("写入迟迟未结束"), std::string::npos) << waiting.error();
  pass.reset();
  EXPECT_TRUE(hold(work_));
}

}  // namespace
}  // namespace agent
