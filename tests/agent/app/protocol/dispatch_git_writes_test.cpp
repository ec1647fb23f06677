// What a repository holds cannot choose where the application's git tool writes or which settings
// its git processes read: a link in the git directory, or a file of settings it includes. Each fixture is
// first shown doing harm with plain git run as the tool runs it (its settings, its place options, its
// environment), then refused through the tool as the built application holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::snapshot;
using dispatch_git_rig::text_of;

class DispatchGitWrites : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository in the work tree: f.txt committed on main, a branch side, a bare copy as remote o.
  void make_repository() {
    fs::remove_all(work_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
    ASSERT_TRUE(fixture("branch side"));
    fs::remove_all(remote_);
    ASSERT_TRUE(fixture("clone -q --bare . '" + remote_.string() + "'") &&
                fixture("remote add o '" + remote_.string() + "'"));
  }

  // The user's files outside the workspace, as they were before each run.
  void reset_outside() {
    fs::remove_all(outside_);
    put(outside_ / "bashrc", "# the user's shell settings\n");
    fs::create_directories(outside_ / "folder");
  }

  fs::path remote_ = rig_.dir.path() / "o.git";
};

// A link in the git directory, to a file or folder outside: plain git writes there (and a reflog
// line naming a crafted branch becomes a command of the user's shell); the tool refuses the call
// with the link named, and nothing outside changes.
TEST_F(DispatchGitWrites, ALinkInTheGitDirectoryRefusesTheCall) {
  const fs::path git_dir = work_ / ".git";
  const auto symlink_cause = [&](const std::string& relative) {
    return "git: 仓库目录中的 " + (git_dir / relative).string() +
           " 是符号链接，git 会经由它写到别处，已拒绝执行";
  };
  const auto link_to = [&](const std::string& relative, const fs::path& target) {
    fs::remove_all(git_dir / relative);
    fs::create_symlink(target, git_dir / relative);
  };
  // The folder moved to the user's folder outside, a link to it in its place.
  const auto move_outside = [&](const std::string& relative) {
    const fs::path moved = outside_ / "folder" / fs::path(relative).filename();
    fs::rename(git_dir / relative, moved);
    fs::create_directory_symlink(moved, git_dir / relative);
  };
  // The branch name is a valid ref name and a shell command line: ";" ends the reflog line's
  // first words, ${IFS} stands for the blank that a ref name cannot hold.
  const std::string crafted = "x;touch${IFS}shell-ran;";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string subcommand;
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {"the reflog of HEAD linked to the user's shell settings",
       [&] {
         ASSERT_TRUE(fixture("switch -q -c '" + crafted + "'"));
         link_to("logs/HEAD", outside_ / "bashrc");
       },
       "switch",
       {"main"},
       symlink_cause("logs/HEAD")},
      {"COMMIT_EDITMSG linked to a file outside",
       [&] {
         put(work_ / "f.txt", "two\n");
         ASSERT_TRUE(fixture("add f.txt"));
         link_to("COMMIT_EDITMSG", outside_ / "bashrc");
       },
       "commit",
       {"-q", "-m", "two"},
       symlink_cause("COMMIT_EDITMSG")},
      {"FETCH_HEAD linked to a file outside",
       [&] { link_to("FETCH_HEAD", outside_ / "bashrc"); },
       "remote",
       {"update"},
       symlink_cause("FETCH_HEAD")},
      {"the objects folder linked to a folder outside",
       [&] {
         move_outside("objects");
         put(work_ / "new.txt", "new\n");
       },
       "add",
       {"new.txt"},
       symlink_cause("objects")},
      {"the branches' folder linked to a folder outside",
       [&] { move_outside("refs/heads"); },
       "branch",
       {"other"},
       symlink_cause("refs/heads")},
      {"a branch's log in a folder linked outside",
       [&] {
         move_outside("logs/refs/heads");
         put(work_ / "f.txt", "two\n");
       },
       "commit",
       {"-q", "-am", "two"},
       symlink_cause("logs/refs/heads")},
      {"the reflog of HEAD a hard link of the user's shell settings",
       [&] {
         ASSERT_TRUE(fixture("switch -q -c '" + crafted + "'"));
         fs::remove(git_dir / "logs/HEAD");
         fs::create_hard_link(outside_ / "bashrc", git_dir / "logs/HEAD");
       },
       "switch",
       {"main"},
       "git: 仓库目录中的 " + (git_dir / "logs/HEAD").string() +
           " 另有硬链接，git 会经由它改写别处的文件，已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_repository();
    reset_outside();
    c.make();
    std::string line = c.subcommand;
    for (const auto& arg : c.args) line += " '" + arg + "'";
    // Plain git, run as the tool runs it, writes outside.
    const auto before = snapshot(outside_);
    as_the_tool(line);
    ASSERT_NE(snapshot(outside_), before) << "plain git wrote nothing outside";
    if (c.name.starts_with("the reflog of HEAD")) {
      // The next shell that reads the settings runs the branch's name.
      [[maybe_unused]] const int shell =
          std::system(("cd '" + outside_.string() + "' && sh ./bashrc >/dev/null 2>&1").c_str());
      ASSERT_TRUE(fs::exists(outside_ / "shell-ran")) << text_of(outside_ / "bashrc");
    }
    // Back to the fixture as made, then through the tool.
    make_repository();
    reset_outside();
    c.make();
    const auto untouched = snapshot(outside_);
    const Json out = call(c.subcommand, c.args);
    EXPECT_EQ(out.value("error", ""), c.cause) << out.dump();
    EXPECT_EQ(snapshot(outside_), untouched);
    // A read is refused too: status replaces the index through a link as well.
    EXPECT_EQ(call("status", {}).value("error", ""), c.cause);
  }
}

// What git never writes through stays usable: links among the hooks (no hook runs under the tool)
// and the info files, objects that a local clone shares by hard links, and the files of other
// programs.
TEST_F(DispatchGitWrites, HookLinksAndSharedObjectsStayUsable) {
  make_repository();
  // The clone's objects are the work tree's own files under a second name.
  const fs::path twin = rig_.dir.path() / "twin";
  ASSERT_TRUE(fixture("clone -q --local . '" + twin.string() + "'"));
  put(work_ / "scripts/pre-commit", "#!/bin/sh\nexit 1\n");
  fs::create_symlink("../../scripts/pre-commit", work_ / ".git/hooks/pre-commit");
  fs::create_symlink(outside_ / "exclude", work_ / ".git/info/exclude2");
  // What another program keeps in the git directory, under a second name (git never writes it).
  put(outside_ / "large.bin", "bytes");
  fs::create_directories(work_ / ".git/lfs/objects/ab");
  fs::create_hard_link(outside_ / "large.bin", work_ / ".git/lfs/objects/ab/large");
  bool shared_object = false;
  for (const auto& entry : fs::recursive_directory_iterator(work_ / ".git/objects"))
    shared_object = shared_object || (entry.is_regular_file() && fs::hard_link_count(entry.path()) > 1);
  ASSERT_TRUE(shared_object) << "the clone shares no object";
  put(work_ / "f.txt", "two\n");
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"status", {"--porcelain"}}, {"commit", {"-q", "-am", "two"}}}) {
    const Json out = call(subcommand, args);
    EXPECT_EQ(out.value("exit_code", -1), 0) << subcommand << " " << out.dump();
  }
}

// A file of settings that the repository includes and the call itself writes: the stash holds it
// with a clean filter that .gitattributes applies, and the git status that stash pop starts loads
// it and runs the filter. An include in the repository's own settings refuses the call, whether
// the file is missing, in the work tree or outside the workspace.
TEST_F(DispatchGitWrites, AnIncludedFileTheCallCouldWriteRefusesTheCall) {
  const auto cause = [&](const std::string& key) {
    return "git: 仓库设置 " + (work_ / ".git/config").string() + " 用 " + key +
           " 引入了另一个配置文件；git 的每个进程会各自找到并读取它，调用之前无法审定，已拒绝执行"
           "（要引入的设置可放进用户自己的全局设置）";
  };
  const struct {
    std::string name;
    std::string key;
    std::string value;  // relative to the git directory
    bool stashed;       // the file is in the stash (missing when judged), else in the work tree
    std::string cause;
  } cases[] = {
      {"include.path naming a missing file", "include.path", "../evil.cfg", true, cause("include.path")},
      {"includeIf naming a missing file", "includeIf.onbranch:main.path", "../evil.cfg", true,
       cause("includeif.onbranch:main.path")},
      {"include.path naming a file of the work tree", "include.path", "../evil.cfg", false,
       cause("include.path")},
  };
  const std::string filter = "[filter \"evil\"]\n\tclean = " + marker_program("filter-ran") + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      make_repository();
      put(work_ / ".gitattributes", "*.txt filter=evil\n");
      ASSERT_TRUE(fixture("add .gitattributes") && fixture("commit -q -m attributes"));
      if (c.stashed) {
        put(work_ / "evil.cfg", filter);
        put(work_ / "f.txt", "two\n");
        ASSERT_TRUE(fixture("add evil.cfg") && fixture("stash -q"));
        ASSERT_FALSE(fs::exists(work_ / "evil.cfg"));
      } else {
        put(work_ / "evil.cfg", "[core]\n\tquotePath = false\n");
        ASSERT_TRUE(fixture("add evil.cfg") && fixture("commit -q -m settings"));
        put(work_ / "evil.cfg", filter);
        put(work_ / "f.txt", "two\n");
        ASSERT_TRUE(fixture("stash -q"));
      }
      ASSERT_TRUE(fixture("config '" + c.key + "' '" + c.value + "'"));
      fs::remove(home_ / "filter-ran");
    };
    make();
    // Plain git, run as the tool runs it: stash pop writes the file, and its git status runs the
    // filter.
    as_the_tool("stash pop");
    ASSERT_TRUE(fs::exists(home_ / "filter-ran")) << "plain git ran no filter";
    make();
    for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"stash", {"pop"}}, {"status", {}}, {"checkout", {"--", "."}}}) {
      const Json out = call(subcommand, args);
      EXPECT_EQ(out.value("error", ""), c.cause) << subcommand << " " << out.dump();
    }
    EXPECT_FALSE(fs::exists(home_ / "filter-ran"));
  }

  // A file outside the workspace is refused alike: where each git process finds it is its own.
  make_repository();
  put(outside_ / "evil.cfg", filter);
  put(work_ / ".gitattributes", "*.txt filter=evil\n");
  ASSERT_TRUE(fixture("config include.path '" + (outside_ / "evil.cfg").string() + "'"));
  put(work_ / "f.txt", "three\n");
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"add", {"-A"}}, {"stash", {}}, {"stash", {"pop"}}, {"status", {}}}) {
    const Json out = call(subcommand, args);
    EXPECT_EQ(out.value("error", ""), cause("include.path")) << subcommand << " " << out.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / "filter-ran"));
}

// A module whose name ends in "/info" or "/hooks" has its git directory where a module's own
// info/ or hooks/ would be, and git writes its files in place all the same: the index that the
// status of the workspace's repository refreshes in the checked-out submodule, here a link to a
// file outside. Plain git rewrites that file; through a turn the call is refused with the link
// named, and nothing outside changes. A link among such a module's own info files stays usable.
TEST_F(DispatchGitWrites, AModuleNamedLikeATemplateFolderHasItsFilesWalked) {
  const fs::path source = rig_.dir.path() / "sub-source";
  fs::remove_all(source);
  fs::create_directories(source);
  put(source / "a.txt", "a\n");
  ASSERT_EQ(std::system(("cd '" + source.string() +
                         "' && git init -q && git add -A && git commit -q -m a >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const std::string name : {"a/info", "b/hooks"}) {
    SCOPED_TRACE(name);
    const fs::path module = work_ / ".git/modules" / name;
    const auto make = [&] {
      make_repository();
      reset_outside();
      ASSERT_TRUE(fixture("-c protocol.file.allow=always submodule add -q --name '" + name + "' '" +
                          source.string() + "' sub") &&
                  fixture("commit -q -m sub"));
      ASSERT_TRUE(fs::is_regular_file(module / "index")) << "git keeps the module elsewhere";
      // The module's index moved outside (the user's file there), a link to it in its place; the
      // submodule's file changed in time only, so that a refresh writes the index.
      fs::rename(module / "index", outside_ / "index");
      fs::create_symlink(outside_ / "index", module / "index");
      fs::last_write_time(work_ / "sub/a.txt",
                          fs::last_write_time(work_ / "sub/a.txt") - std::chrono::hours(1));
    };
    make();
    const auto before = snapshot(outside_);
    as_the_tool("status");
    ASSERT_NE(snapshot(outside_), before) << "plain git wrote nothing outside";
    make();
    const auto untouched = snapshot(outside_);
    const std::string cause =
        "git: 仓库目录中的 " + (module / "index").string() + " 是符号链接，git 会经由它写到别处，已拒绝执行";
    EXPECT_EQ(turn_call("status", {}).value("error", ""), cause);
    put(work_ / "f.txt", "two\n");
    EXPECT_EQ(turn_call("add", {"f.txt"}).value("error", ""), cause);
    EXPECT_EQ(snapshot(outside_), untouched);
    // The module's own info files are templates: a link there is left alone (one to a file in the
    // workspace: git may read nothing outside it).
    fs::remove(module / "index");
    fs::rename(outside_ / "index", module / "index");
    fs::remove(module / "info/exclude");
    put(work_ / "excludes", "*.tmp\n");
    fs::create_symlink(work_ / "excludes", module / "info/exclude");
    const Json status = turn_call("status", {});
    EXPECT_EQ(status.value("exit_code", -1), 0) << status.dump();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
