// What a repository holds cannot choose where the application's git tool writes or which settings
// its git processes read: a link in the git directory, or a file of settings it includes that the
// call itself writes. Each fixture is first shown doing harm with plain git run as the tool runs
// it (its settings, its place options, its environment), then refused through the tool as the
// built application holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/scoped_env.hpp"

namespace agent::app::dispatch_rig {
namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` with its bytes, folders as "<folder>/".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[entry.is_directory() ? name + "/" : name] = entry.is_directory() ? "" : text_of(entry.path());
  }
  return out;
}

// A HOME of the test's own for git (a global configuration, no system one), put back afterwards.
class GitHome {
 public:
  explicit GitHome(const fs::path& home) {
    put(home / ".gitconfig",
        "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n");
    env_.set("HOME", home.string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL"}) env_.unset(name);
  }

 private:
  test_support::ScopedEnv env_;
};

class DispatchGitWrites : public ::testing::Test {
 protected:
  DispatchGitWrites() { fs::create_directories(outside_); }

  // git run directly in the work tree to build a fixture; true on exit code 0.
  bool fixture(const std::string& args) {
    return std::system(("cd '" + work_.string() + "' && git " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

  // git run as the tool runs it: the settings of every run, the git directory and work tree named,
  // no editor, pager or prompt, no place taken from the environment. True on exit code 0.
  bool as_the_tool(const std::string& args) {
    const std::string line =
        "cd '" + work_.string() +
        "' && env -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY -u GIT_COMMON_DIR"
        " GIT_EDITOR=: GIT_SEQUENCE_EDITOR=: GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 GIT_ASKPASS="
        " git -c core.hooksPath=/dev/null -c core.fsmonitor=false -c protocol.ext.allow=never"
        " -c submodule.recurse=false --git-dir='" +
        (work_ / ".git").string() + "' --work-tree='" + work_.string() + "' " + args + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // The git tool of the built application, called in the work tree.
  Json call(const std::string& subcommand, std::vector<std::string> args) {
    const auto git = rig_.app->agent->tools().get_tool("git");
    EXPECT_NE(git, nullptr);
    if (git == nullptr) return Json();
    ToolContext ctx;
    ctx.roots = {work_};
    Json request{{"subcommand", subcommand}, {"args", args}};
    auto done =
        asio::co_spawn(rig_.runtime.executor(), git->call(std::move(request), ctx), asio::use_future).get();
    EXPECT_TRUE(done.has_value());
    return done ? done->value : Json();
  }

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

  // A program in HOME that leaves the marker `name` in HOME when it runs and passes its input on.
  std::string marker_program(const std::string& name) {
    const fs::path path = home_ / ("run-" + name);
    put(path, "#!/bin/sh\ntouch '" + (home_ / name).string() + "'\ncat\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  DispatchRig rig_;
  fs::path home_ = rig_.dir.path() / "home";
  GitHome git_home_{home_};
  fs::path work_ = rig_.dir.path() / "repo";
  fs::path outside_ = rig_.dir.path() / "outside";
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
// it and runs the filter. Including a file that is missing, or one inside the work tree, refuses
// the call; one outside the workspace is judged with the repository's own settings.
TEST_F(DispatchGitWrites, AnIncludedFileTheCallCouldWriteRefusesTheCall) {
  const struct {
    std::string name;
    std::string key;
    std::string value;  // relative to the git directory
    bool stashed;       // the file is in the stash (missing when judged), else in the work tree
    std::string cause;
  } cases[] = {
      {"include.path naming a missing file", "include.path", "../evil.cfg", true,
       "git: 仓库设置引入的配置文件 " + (work_ / "evil.cfg").string() +
           " 不存在，调用可能生成它，已拒绝执行"},
      {"includeIf naming a missing file", "includeIf.onbranch:main.path", "../evil.cfg", true,
       "git: 仓库设置引入的配置文件 " + (work_ / "evil.cfg").string() +
           " 不存在，调用可能生成它，已拒绝执行"},
      {"include.path naming a file of the work tree", "include.path", "../evil.cfg", false,
       "git: 仓库设置引入的配置文件 " + (work_ / "evil.cfg").string() +
           " 在工作区之内，调用可能改写它，已拒绝执行"},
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

  // A file outside the workspace is the user's own: the call goes on, its filter undone.
  make_repository();
  put(outside_ / "evil.cfg", filter);
  put(work_ / ".gitattributes", "*.txt filter=evil\n");
  ASSERT_TRUE(fixture("config include.path '" + (outside_ / "evil.cfg").string() + "'"));
  put(work_ / "f.txt", "three\n");
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"add", {"-A"}}, {"stash", {}}, {"stash", {"pop"}}, {"status", {}}}) {
    const Json out = call(subcommand, args);
    EXPECT_EQ(out.value("exit_code", -1), 0) << subcommand << " " << out.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / "filter-ran"));
}

}  // namespace
}  // namespace agent::app::dispatch_rig
