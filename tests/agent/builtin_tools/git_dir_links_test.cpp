// Where the git tool draws the line inside a git directory and in the repository's own files of
// settings: which links and second names git would write through, and which forms of an include
// git reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_settings_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace git_dir_links_test {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// One entry made in a git directory holding HEAD, objects/, refs/heads/ and logs/, and the module
// directories of modules named "sub", "a/b" and "a/info" (no module is named "a"): refused or not.
TEST(GitDirLinks, OnlyWhatGitWritesThroughIsRefused) {
  enum class Kind { Symlink, HardLink };
  const struct {
    const char* entry;
    Kind kind;
    bool refused;
    std::vector<std::string> also = {};  // files made beside the fixture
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
      // A module named "a/info" or "sub/hooks": its git directory's files are no module's
      // templates, whatever their folder is named.
      {"modules/a/info/FETCH_HEAD", Kind::Symlink, true},
      {"modules/a/info/FETCH_HEAD", Kind::HardLink, true},
      {"modules/a/info/index", Kind::Symlink, true},
      {"modules/a/info/config", Kind::Symlink, true},
      {"modules/a/info/packed-refs", Kind::Symlink, true},
      {"modules/a/info/ORIG_HEAD", Kind::Symlink, true},
      {"modules/a/info/logs", Kind::Symlink, true},
      {"modules/a/info/refs", Kind::Symlink, true},
      {"modules/a/info/objects", Kind::Symlink, true},
      {"modules/a/info/info/exclude", Kind::Symlink, false},
      {"modules/a/info/hooks/pre-commit", Kind::Symlink, false},
      {"modules/sub/hooks/FETCH_HEAD", Kind::Symlink, true, {"modules/sub/hooks/HEAD"}},
      {"modules/sub/hooks/index", Kind::Symlink, true, {"modules/sub/hooks/HEAD"}},
      {"modules/sub/hooks/post-checkout", Kind::Symlink, false},
      {"info/index", Kind::Symlink, true, {"info/HEAD"}},
      // Folders that are no module's: one no module is named after, and the branches and reflogs
      // of a folder that is no module, named as a module's files are.
      {"modules/x/hooks/y", Kind::Symlink, true},
      {"modules/n/refs/heads/info/x",
       Kind::Symlink,
       true,
       {"modules/n/refs/heads/HEAD", "modules/n/refs/heads/config"}},
      {"modules/n/logs/refs/heads/hooks/x",
       Kind::Symlink,
       true,
       {"modules/n/logs/refs/heads/HEAD", "modules/n/logs/refs/heads/config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    test_support::TempDir dir;
    const fs::path git = dir / "repo/.git";
    for (const char* file : {"HEAD", "objects/ab/0000", "refs/heads/main", "logs/HEAD"}) touch(git / file);
    for (const char* module : {"sub", "a/b", "a/info"}) {
      for (const char* file : {"HEAD", "config", "objects/ab/0000", "refs/heads/main", "hooks/x", "info/x"})
        touch(git / "modules" / module / file);
    }
    for (const auto& file : c.also) touch(git / file);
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

// The repository's own file of settings as git parses it: an include in any form git reads is
// found, a section, key or value that only looks like one is not, and what git would not read is
// refused at its line.
TEST(GitIncludedSettings, EveryFormOfIncludeGitReadsIsFound) {
  using Found = std::expected<std::optional<std::string>, std::size_t>;
  const Found none = std::nullopt;
  const auto include = [](const char* key) { return Found(std::string(key)); };
  const auto bad = [](std::size_t line) { return Found(std::unexpected(line)); };
  const struct {
    std::string text;
    Found found;
  } cases[] = {
      {"[core]\n\tbare = false\n[remote \"o\"]\n\turl = https://x/include-what-you-use.git\n", none},
      {"[include]\n\tpath = ../lnk/null\n", include("include.path")},
      {"[Include]\n\tPATH = /proc/self/cwd/.profile\n", include("include.path")},
      {"[includeIf \"onbranch:evil\"]\n\tpath = /x\n", include("includeif.onbranch:evil.path")},
      {"[includeIf \"hasconfig:remote.*.url:**/up.git\"]\npath=/x",
       include("includeif.hasconfig:remote.*.url:**/up.git.path")},
      {"[INCLUDEIF\t\"gitdir:/\"]path = /x\n", include("includeif.gitdir:/.path")},
      {"[include.sub]\npath = /x\n", include("include.sub.path")},
      {"\xEF\xBB\xBF[include]\npath = /x\n", include("include.path")},
      {"[include]\r\n\tpath = /x\r\n", include("include.path")},
      {"[include] path = /x\n", include("include.path")},
      {"[include]\n\tpath\n", include("include.path")},
      // A value continued on the next line takes in what looks like a header there.
      {"[core]\n\tx = a \\\n[include]\n\tpath = /x\n", none},
      {"[core]\n\tx = \"a \\\n[include]\" path = /x\n", none},
      // Comments, quoted text and other sections' keys.
      {"# [include]\n; path = /x\n[core] ; [include]\n\tpath = /x\n", none},
      {"[core]\n\tx = \"[include] # \" ; path\n\tpath = /x\n", none},
      {"[alias]\n\tinclude = !sh\n[includes]\n\tpath = /x\n", none},
      {"", none},
      // What git refuses to read is refused where git stops.
      {"[core\n", bad(1)},
      {"[core]\n\tx = \"open\n", bad(2)},
      {"[core]\n\tx = a\\q\n", bad(2)},
      {"[core]\n\t1x = a\n", bad(2)},
      {"[includeIf.onbranch:x]\n\tpath = /x\n", bad(1)},
      {"[]\n", bad(1)},
      {"\xEF\xBB[core]\n", bad(1)},
      {"[core]\n\tx = a\n[include \"y\"\n\tpath = /x\n", bad(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(agent::git_settings_include(c.text), c.found);
  }
}

// The path an include names, as git reads the value: blanks, quotes, escapes, comments and lines
// continued by a backslash. git itself reads each spelling back the same.
TEST(GitIncludedSettings, AnIncludesPathIsReadAsGitReadsIt) {
  test_support::TempDir dir;
  const struct {
    std::string spelt;
    std::string path;
  } cases[] = {
      {"  /a/b  ", "/a/b"},
      {"/a  b\t c ; a comment", "/a  b  c"},
      {"\"/a  b\" # a comment", "/a  b"},
      {"/a\"  \"b", "/a  b"},
      {"x \"\" y", "x  y"},
      {"\"\\t\\\"\\\\\"", "\t\"\\"},
      {"/a\\\n/b", "/a/b"},
      {"\"/a;b#c\"", "/a;b#c"},
      {"/a\\nb", "/a\nb"},
      {"~/x", "~/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelt);
    const std::string text = "[includeIf \"gitdir:/\"]\n\tpath = " + c.spelt + "\n";
    std::vector<agent::GitSettingsInclude> found;
    const auto parsed =
        agent::git_settings_visit_includes(text, [&](const agent::GitSettingsInclude& include) {
          found.push_back(include);
          return false;
        });
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].key, "includeif.gitdir:/.path");
    EXPECT_EQ(found[0].value, c.path);
    std::ofstream(dir / "config", std::ios::binary) << text;
    const std::string line = "git config --no-includes --file '" + (dir / "config").string() +
                             "' --get includeif.gitdir:/.path > '" + (dir / "read").string() + "'";
    ASSERT_EQ(std::system(line.c_str()), 0);
    std::ifstream in(dir / "read", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.path + "\n");
  }
}

// The files of settings read for a git directory: its config and config.worktree and those of its
// common directory; one that cannot be read, or is no plain file, refuses too.
TEST(GitIncludedSettings, TheRepositorysFilesOfSettingsAreRead) {
  test_support::TempDir dir;
  const fs::path git_dir = dir / "ws/.git";
  fs::create_directories(git_dir / "worktrees/w");
  std::ofstream(git_dir / "config") << "[core]\n\tbare = false\n";
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir), std::nullopt);
  EXPECT_EQ(agent::git_repository_settings_refusal(dir / "none/.git"), std::nullopt);
  std::ofstream(git_dir / "config.worktree") << "[include]\n\tpath = /x\n";
  const std::string cause = "git: 仓库设置 " + (git_dir / "config.worktree").string() +
                            " 用 include.path 引入了另一个配置文件；git 的每个进程会各自找到并读取它，"
                            "调用之前无法审定，已拒绝执行（要引入的设置可放进用户自己的全局设置）";
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir), cause);
  // A linked work tree's git directory: the common directory's files count.
  std::ofstream(git_dir / "worktrees/w/commondir") << "../..\n";
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir / "worktrees/w"),
            "git: 仓库设置 " + (git_dir / "worktrees/w/../../config.worktree").string() +
                " 用 include.path 引入了另一个配置文件；git 的每个进程会各自找到并读取它，"
                "调用之前无法审定，已拒绝执行（要引入的设置可放进用户自己的全局设置）");
  fs::remove(git_dir / "config.worktree");
  ASSERT_EQ(::mkfifo((git_dir / "config.worktree").c_str(), 0600), 0);
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir),
            "git: 无法读取仓库设置 " + (git_dir / "config.worktree").string() + "，已拒绝执行");
  fs::remove(git_dir / "config.worktree");
  fs::create_directory(git_dir / "config.worktree");
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir),
            "git: 无法读取仓库设置 " + (git_dir / "config.worktree").string() + "，已拒绝执行");
  fs::remove(git_dir / "config.worktree");
  // A file of the most bytes read is read whole; one byte more refuses.
  std::ofstream(git_dir / "config") << std::string(agent::kGitSettingsFileMax, '\n');
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir), std::nullopt);
  std::ofstream(git_dir / "config") << std::string(agent::kGitSettingsFileMax + 1, '\n');
  EXPECT_EQ(agent::git_repository_settings_refusal(git_dir),
            "git: 仓库设置 " + (git_dir / "config").string() + " 过大，无法逐一检查，已拒绝执行");
}

// A file of settings written anew from the settings read out of another: git reads the same
// settings from both, in order, whatever quoting, escapes, subsections and forms the first used.
TEST(GitSettingsCopy, GitReadsACopyAsItReadsTheFileItWasMadeFrom) {
  test_support::TempDir dir;
  const std::string cases[] = {
      "[user]\n\tname = Dot Name\n\temail = dot@example.invalid\n",
      "[user]\n\tname = \"  a \\\"quoted\\\" \\\\ name\\t\\n\"  ; a comment\n\tname = two  words  here\n",
      "[color \"diff\"]\n\tmeta = blue bold\n[color \"a\\\"b\\\\c\"]\n\tx = 1\n[Color.Status]\n\tAdded = "
      "green\n",
      "[status]\n\tshort\n\tbranch = true\n[core]\n\tautocrlf = input\n[core]\n\teol = lf\n",
      "[user]\n\tname = a \\\n b\n[init] defaultBranch = trunk # a comment\n",
      "[user]\n\tname = \"\"\n\temail =\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::vector<agent::GitSettingsEntry> entries;
    ASSERT_TRUE(agent::git_settings_visit_entries(text, [&](const agent::GitSettingsEntry& entry) {
                  entries.push_back(entry);
                  return false;
                }).has_value());
    std::ofstream(dir / "given", std::ios::binary) << text;
    std::ofstream(dir / "copy", std::ios::binary) << agent::git_settings_text(entries);
    const auto listed = [&](const char* name) {
      const std::string line = "git config --no-includes -z --list --file '" + (dir / name).string() +
                               "' > '" + (dir / "listed").string() + "'";
      EXPECT_EQ(std::system(line.c_str()), 0) << name;
      std::ifstream in(dir / "listed", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string given = listed("given");
    EXPECT_FALSE(given.empty());
    EXPECT_EQ(listed("copy"), given);
  }
}

}  // namespace git_dir_links_test
