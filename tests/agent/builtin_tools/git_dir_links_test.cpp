// Where the git tool draws the line inside a git directory and around included settings files:
// which links and second names git would write through, and which included files the call could
// write or make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/tools/git_places.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace git_dir_links_test {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// One entry made in a git directory holding HEAD, objects/, refs/heads/ and logs/: refused or not.
TEST(GitDirLinks, OnlyWhatGitWritesThroughIsRefused) {
  enum class Kind { Symlink, HardLink };
  const struct {
    const char* entry;
    Kind kind;
    bool refused;
  } cases[] = {
      {"logs/HEAD", Kind::Symlink, true},
      {"logs/refs/heads/objects/x", Kind::HardLink, true},  // a branch named objects/x
      {"refs/heads/hooks/x", Kind::Symlink, true},          // a branch named hooks/x
      {"COMMIT_EDITMSG", Kind::HardLink, true},
      {"modules/sub/FETCH_HEAD", Kind::HardLink, true},
      {"modules/sub/logs/HEAD", Kind::Symlink, true},
      {"worktrees/w/ORIG_HEAD", Kind::HardLink, true},
      {"objects/ab", Kind::Symlink, true},
      {"objects/ab/cdef", Kind::Symlink, true},
      {"hooks", Kind::Symlink, true},
      {"hooks/pre-commit", Kind::Symlink, false},
      {"info/exclude", Kind::Symlink, false},
      {"modules/a/b/hooks/post-checkout", Kind::Symlink, false},
      {"modules/sub/refs/hooks/x", Kind::Symlink, true},
      {"hooks/pre-commit", Kind::HardLink, false},
      {"objects/ab/cdef", Kind::HardLink, false},  // a local clone's shared object
      {"modules/sub/objects/ab/cdef", Kind::HardLink, false},
      {"index", Kind::HardLink, false},  // replaced by a rename, never written in place
      {"lfs/objects/ab/large", Kind::HardLink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    test_support::TempDir dir;
    const fs::path git = dir / "repo/.git";
    for (const char* file : {"HEAD", "objects/ab/0000", "refs/heads/main", "logs/HEAD"}) touch(git / file);
    touch(dir / "outside/file");
    const fs::path entry = git / c.entry;
    fs::remove_all(entry);
    fs::create_directories(entry.parent_path());
    if (c.kind == Kind::Symlink) {
      fs::create_symlink(dir / "outside/file", entry);
    } else {
      fs::create_hard_link(dir / "outside/file", entry);
    }
    const auto refusal = agent::git_dir_link_refusal(git);
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
    if (refusal) {
      EXPECT_NE(refusal->find(entry.string()), std::string::npos) << *refusal;
    }
  }
  // A linked work tree's common directory is walked too; a git directory not made yet holds none.
  test_support::TempDir dir;
  touch(dir / "main/.git/HEAD");
  fs::create_directories(dir / "main/.git/logs");
  fs::create_symlink(dir / "elsewhere", dir / "main/.git/logs/HEAD");
  touch(dir / "wt/.git/HEAD");
  std::ofstream(dir / "wt/.git/commondir") << "../../main/.git\n";
  EXPECT_TRUE(agent::git_dir_link_refusal(dir / "wt/.git"));
  EXPECT_FALSE(agent::git_dir_link_refusal(dir / "none/.git"));
}

// An included file is judged where git finds it: relative to the file holding the include, "~/"
// from HOME; one in the workspace or missing refuses, and so does a place that cannot be told.
TEST(GitIncludedSettings, AFileTheCallCouldWriteOrMakeIsRefused) {
  test_support::TempDir dir;
  const fs::path workspace = dir / "ws";
  touch(workspace / ".git/config");
  touch(workspace / "shared.cfg");
  touch(dir / "home/.gitconfig-extra");
  touch(dir / "etc/team.cfg");
  test_support::ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  const std::string origin = "file:.git/config";  // as git names it, relative to where it ran
  const struct {
    std::string value;
    std::string origin;
    std::optional<std::string> cause;
  } cases[] = {
      {(dir / "etc/team.cfg").string(), origin, std::nullopt},
      {"../../etc/team.cfg", origin, std::nullopt},
      {"~/.gitconfig-extra", origin, std::nullopt},
      {"", origin, std::nullopt},
      {"../shared.cfg", origin,
       "git: 仓库设置引入的配置文件 " + (workspace / "shared.cfg").string() +
           " 在工作区之内，调用可能改写它，已拒绝执行"},
      {"extra.cfg", "file:" + (workspace / ".git/config").string(),
       "git: 仓库设置引入的配置文件 " + (workspace / ".git/extra.cfg").string() +
           " 不存在，调用可能生成它，已拒绝执行"},
      {"~/missing.cfg", origin,
       "git: 仓库设置引入的配置文件 " + (dir / "home/missing.cfg").string() +
           " 不存在，调用可能生成它，已拒绝执行"},
      {"~other/x.cfg", origin, "git: 无法判断仓库设置引入的配置文件 ~other/x.cfg 的位置，已拒绝执行"},
      {"%(prefix)/etc/x.cfg", origin,
       "git: 无法判断仓库设置引入的配置文件 %(prefix)/etc/x.cfg 的位置，已拒绝执行"},
      {"x.cfg", "command line:", "git: 无法判断仓库设置引入的配置文件 x.cfg 的位置，已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(agent::git_include_refusal(workspace, workspace, c.origin, c.value), c.cause);
  }
}

}  // namespace git_dir_links_test
