// The gate between git calls and the application's own writers: while a git call holds a
// workspace, a write that would change a git directory below it (by any name or link that leads
// there) is refused and every other write passes; a second git call on the same workspace, or one
// inside or around it, waits for the first, and a hold waits for a write begun before it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/repo_write_gate.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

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

  // A write of `written` under way before a hold on `workspace` holds it back until it ends.
  void expect_write_holds_back(const fs::path& written, const fs::path& workspace) {
    auto made = repo_write_pass({written});
    ASSERT_TRUE(made);
    std::optional<RepoWritePass> pass(std::move(*made));
    auto waiting = hold(workspace);
    ASSERT_FALSE(waiting);
    EXPECT_NE(waiting.error().find("写入迟迟未结束"), std::string::npos) << waiting.error();
    pass.reset();
    EXPECT_TRUE(hold(workspace));
  }

  // Runs `body` on a thread of its own with `source` bound at `target`, in a mount namespace of that
  // thread's own, private so that nothing of it reaches the system's; it goes with the thread.
  // False when the system allows no such mount here.
  static bool with_bind_mount(const fs::path& source, const fs::path& target,
                              const std::function<void()>& body) {
    bool mounted = false;
    std::thread([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return;
      mounted = true;
      body();
      ::umount2(target.c_str(), MNT_DETACH);
    }).join();
    return mounted;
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
  expect_write_holds_back(work_ / "g.txt", work_);
}

// The workspace is judged by what it is, not by how a path spells it: reached by another name it
// holds the same. A bind mount of it is made in a mount namespace of the test's own thread where the
// system allows one; a workspace renamed while held is reached so everywhere.
TEST_F(RepoWriteGate, AHeldWorkspaceReachedByAnotherPathIsHeldTheSame) {
  {
    auto held = hold(work_);
    ASSERT_TRUE(held) << held.error();
    const fs::path moved = dir_.path() / "moved";
    fs::rename(work_, moved);
    const auto pass = repo_write_pass({moved / ".git/config"});
    EXPECT_FALSE(pass);
    if (!pass) {
      EXPECT_NE(pass.error().find("其间不能改动仓库的 .git 目录"), std::string::npos) << pass.error();
    }
    EXPECT_TRUE(repo_write_pass({moved / "f.txt"}));
    auto second = hold(moved);
    EXPECT_FALSE(second);
    fs::rename(moved, work_);
  }

  const fs::path mounted = dir_.path() / "mounted";
  fs::create_directories(mounted);
  const bool mounted_here = with_bind_mount(work_, mounted, [&] {
    ASSERT_TRUE(fs::exists(mounted / ".git/hooks"));
    {
      auto held = hold(work_);
      ASSERT_TRUE(held) << held.error();
      for (const fs::path& target : {mounted / ".git/config", mounted / ".git/hooks/pre-commit",
                                     mounted / "sub/.git/config", mounted / "new/.git/config"}) {
        SCOPED_TRACE(target.string());
        EXPECT_FALSE(repo_write_pass({target}));
      }
      EXPECT_TRUE(repo_write_pass({mounted / "f.txt"}));
      auto second = hold(mounted);
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().find("另一次 git 调用仍在运行"), std::string::npos) << second.error();
    }
    {
      // Held by the mount's name, the workspace's own name is held too.
      auto held = hold(mounted);
      ASSERT_TRUE(held) << held.error();
      EXPECT_FALSE(repo_write_pass({work_ / ".git/config"}));
    }
    // A write under way through the mount holds back a hold on the workspace.
    expect_write_holds_back(mounted / "g.txt", work_);
  });
  if (!mounted_here) GTEST_SKIP() << "no bind mount here";
}

// A folder of the held workspace mounted elsewhere (a submodule bound into another tree) is a
// folder of the workspace still: its git directory is held through the mount too, and a git call on
// the mount waits for the one on the workspace around it.
TEST_F(RepoWriteGate, AFolderOfAHeldWorkspaceMountedElsewhereIsHeldTheSame) {
  const fs::path mounted = dir_.path() / "mounted-sub";
  fs::create_directories(mounted);
  const bool mounted_here = with_bind_mount(work_ / "sub", mounted, [&] {
    {
      auto held = hold(work_);
      ASSERT_TRUE(held) << held.error();
      for (const fs::path& target : {mounted / ".git/config", mounted / "deeper/.git/config"}) {
        SCOPED_TRACE(target.string());
        const auto pass = repo_write_pass({target});
        EXPECT_FALSE(pass);
        if (!pass) {
          EXPECT_NE(pass.error().find("其间不能改动仓库的 .git 目录"), std::string::npos) << pass.error();
        }
      }
      EXPECT_TRUE(repo_write_pass({mounted / "f.txt"}));
      EXPECT_FALSE(hold(mounted));
    }
    // Another workspace beside it on the same file system is not held by it.
    {
      auto held = hold(other_);
      ASSERT_TRUE(held) << held.error();
      EXPECT_TRUE(repo_write_pass({mounted / ".git/config"}));
    }
  });
  if (!mounted_here) GTEST_SKIP() << "no bind mount here";
}

// The workspace's git directory and its settings file are held by what they are: renamed during
// the hold, or bound onto a folder or file of the workspace after the call's checks, a write by the
// other name is refused.
TEST_F(RepoWriteGate, AGitDirectoryRenamedOrMountedDuringTheHoldIsHeldByWhatItIs) {
  test_support::write_file(work_ / ".git/config", "[core]\n");
  {
    auto held = hold(work_);
    ASSERT_TRUE(held) << held.error();
    fs::rename(work_ / ".git", work_ / "renamed");
    for (const fs::path& target : {work_ / "renamed/config", work_ / "renamed/hooks/pre-commit"}) {
      SCOPED_TRACE(target.string());
      const auto pass = repo_write_pass({target});
      EXPECT_FALSE(pass);
      if (!pass) {
        EXPECT_NE(pass.error().find("其间不能改动仓库的 .git 目录"), std::string::npos) << pass.error();
      }
    }
    EXPECT_TRUE(repo_write_pass({work_ / "f.txt"}));
    fs::rename(work_ / "renamed", work_ / ".git");
  }
  // Released, the folder of that name is a folder like any other.
  EXPECT_TRUE(repo_write_pass({work_ / "renamed/config"}));

  fs::create_directories(work_ / "bound");
  test_support::write_file(work_ / "notes.txt", "notes");
  auto held = hold(work_);
  ASSERT_TRUE(held) << held.error();
  const bool folder_bound = with_bind_mount(work_ / ".git", work_ / "bound", [&] {
    ASSERT_TRUE(fs::exists(work_ / "bound/config"));
    EXPECT_FALSE(repo_write_pass({work_ / "bound/config"}));
    EXPECT_FALSE(repo_write_pass({work_ / "bound/hooks/pre-commit"}));
    EXPECT_TRUE(repo_write_pass({work_ / "f.txt"}));
  });
  const bool file_bound = with_bind_mount(work_ / ".git/config", work_ / "notes.txt",
                                          [&] { EXPECT_FALSE(repo_write_pass({work_ / "notes.txt"})); });
  if (!folder_bound || !file_bound) GTEST_SKIP() << "no bind mount here (it needs the right to mount)";
}

}  // namespace
}  // namespace agent
