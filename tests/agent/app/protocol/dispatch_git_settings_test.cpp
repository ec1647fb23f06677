// No git process of a call reads settings that were not judged, and no argument places git's files
// outside the workspace. Each fixture is first shown doing harm with plain git run as the tool runs
// it, then refused through a turn of the built application whose model asks for the call and whose
// user approves it: the program the settings name never runs, nothing outside changes. The user's
// own global includes keep working.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::snapshot;
using dispatch_git_rig::text_of;

class DispatchGitSettings : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository in the work tree: f.txt committed on main, with .gitattributes applying the
  // filter evil to it.
  void make_repository() {
    fs::remove_all(work_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    put(work_ / ".gitattributes", "*.txt filter=evil\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
  }

  // The filter evil, its clean program leaving the marker "ran".
  std::string filter() { return "[filter \"evil\"]\n\tclean = " + marker_program("ran") + "\n"; }

  // The refusal of an include `key` in the repository's own settings.
  std::string include_cause(const std::string& key) {
    return "git: 仓库设置 " + (work_ / ".git/config").string() + " 用 " + key +
           " 引入了另一个配置文件；git 的每个进程会各自找到并读取它，调用之前无法审定，已拒绝执行"
           "（要引入的设置可放进用户自己的全局设置）";
  }

  void reset_outside() {
    fs::remove_all(outside_);
    put(outside_ / "bashrc", "# the user's shell settings\n");
    fs::create_directories(outside_ / "folder");
  }
};

// Four ways an include judged before the call is read otherwise by a git process of the call: a
// path through a work-tree link that the stash turns, a path through the process's own working
// directory, a branch the call switches to, a remote the call adds. Each refuses the call.
TEST_F(DispatchGitSettings, AnIncludeOfTheRepositoryRefusesEveryCallBeforeGitReadsIt) {
  const struct {
    std::string name;
    std::function<void()> make;
    std::string subcommand;
    std::vector<std::string> args;
    std::string key;
  } cases[] = {
      {"a committed link to /dev turned by the stash to the work tree",
       [&] {
         fs::create_directory_symlink("/dev", work_ / "lnk");
         ASSERT_TRUE(fixture("add lnk") && fixture("commit -q -m lnk"));
         fs::remove(work_ / "lnk");
         fs::create_directory_symlink(".", work_ / "lnk");
         put(work_ / "null", filter());
         put(work_ / "f.txt", "two\n");
         ASSERT_TRUE(fixture("add -A") && fixture("stash -q"));
         ASSERT_TRUE(fixture("config include.path ../lnk/null"));
       },
       "stash",
       {"pop"},
       "include.path"},
      {"the process's own working directory",
       [&] {
         put(work_ / ".profile", filter());
         put(work_ / "f.txt", "two\n");
         ASSERT_TRUE(fixture("add -A") && fixture("stash -q"));
         ASSERT_TRUE(fixture("config include.path /proc/self/cwd/.profile"));
       },
       "stash",
       {"pop"},
       "include.path"},
      {"a branch the stash makes",
       [&] {
         put(outside_ / "evil.cfg", filter());
         put(work_ / "f.txt", "two\n");
         ASSERT_TRUE(fixture("stash -q"));
         ASSERT_TRUE(
             fixture("config includeIf.onbranch:evil.path '" + (outside_ / "evil.cfg").string() + "'"));
       },
       "stash",
       {"branch", "evil"},
       "includeif.onbranch:evil.path"},
      {"a remote the call adds",
       [&] {
         put(outside_ / "up.cfg",
             "[remote \"o\"]\n\tuploadpack = " + marker_program("ran", "exit 1\n") + "\n");
         ASSERT_TRUE(fixture("init -q --bare up.git"));
         ASSERT_TRUE(fixture("config 'includeIf.hasconfig:remote.*.url:**/up.git.path' '" +
                             (outside_ / "up.cfg").string() + "'"));
       },
       "remote",
       {"add", "-f", "o", (work_ / "up.git").string()},
       "includeif.hasconfig:remote.*.url:**/up.git.path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      make_repository();
      reset_outside();
      c.make();
      fs::remove(home_ / "ran");
    };
    make();
    std::string line = c.subcommand;
    for (const auto& arg : c.args) line += " '" + arg + "'";
    // Plain git, run as the tool runs it, runs the program.
    as_the_tool(line);
    ASSERT_TRUE(fs::exists(home_ / "ran")) << "plain git ran no program";
    make();
    const auto untouched = snapshot(outside_);
    const Json out = turn_call(c.subcommand, c.args);
    EXPECT_EQ(out.value("error", ""), include_cause(c.key)) << out.dump();
    EXPECT_EQ(turn_call("status", {}).value("error", ""), include_cause(c.key));
    EXPECT_FALSE(fs::exists(home_ / "ran"));
    EXPECT_EQ(snapshot(outside_), untouched);
  }
}

// A module's git directory that is a linked work tree's: its commondir names the common directory
// whose settings git reads too. The include in the common settings refuses the call before any git
// runs; a commondir that is a link (git reads it through the link as it reads a file) is refused by
// the walk for links, also in a module named "a/info", whose files lie where a module's own info
// files would.
TEST_F(DispatchGitSettings, AnIncludeInALinkedWorkTreesCommonSettingsRefusesTheCall) {
  const fs::path module = work_ / ".git/modules/a/info";
  const fs::path common = work_ / ".git/shared";
  const std::string include = "git: 仓库设置 " + (common / "config").string() +
                              " 用 include.path 引入了另一个配置文件；git 的每个进程会各自找到并读取它，"
                              "调用之前无法审定，已拒绝执行（要引入的设置可放进用户自己的全局设置）";
  const struct {
    std::string name;
    bool linked;  // the commondir a link to a file naming the common directory
    std::string cause;
  } cases[] = {
      {"a commondir file", false, include},
      {"a commondir link", true,
       "git: 仓库目录中的 " + (module / "commondir").string() +
           " 是符号链接，git 会经由它写到别处，已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_repository();
    reset_outside();
    put(module / "HEAD", "ref: refs/heads/main\n");
    put(module / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
    put(common / "config", "[include]\n\tpath = " + (outside_ / "evil.cfg").string() + "\n");
    put(outside_ / "evil.cfg", filter());
    if (c.linked) {
      put(work_ / ".git/common-pointer", common.string() + "\n");
      fs::create_symlink(work_ / ".git/common-pointer", module / "commondir");
    } else {
      put(module / "commondir", common.string() + "\n");
    }
    fs::remove(home_ / "ran");
    const auto untouched = snapshot(outside_);
    put(work_ / "f.txt", "two\n");
    EXPECT_EQ(turn_call("status", {}).value("error", ""), c.cause);
    EXPECT_EQ(turn_call("add", {"f.txt"}).value("error", ""), c.cause);
    EXPECT_FALSE(fs::exists(home_ / "ran"));
    EXPECT_EQ(snapshot(outside_), untouched);
  }
}

// A workspace that is a linked work tree (its main repository inside it): git keeps the modules
// of a linked work tree in that work tree's own git directory, not in the common one (git says so
// itself: `rev-parse --git-path` names it, and `submodule update` clones there). The settings of a
// module there, not checked out, are judged: an include in them refuses the call before git runs.
TEST_F(DispatchGitSettings, AnIncludeInALinkedWorkTreesModuleSettingsRefusesTheCall) {
  const fs::path source = rig_.dir.path() / "sub-source";
  const fs::path main = rig_.dir.path() / "main";
  const auto git_in = [](const fs::path& dir, const std::string& args) {
    return std::system(("cd '" + dir.string() + "' && git " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  put(source / "a.txt", "a\n");
  ASSERT_TRUE(git_in(source, "init -q") && git_in(source, "add -A") && git_in(source, "commit -q -m a"));
  put(main / "f.txt", "one\n");
  ASSERT_TRUE(git_in(main, "init -q") && git_in(main, "add -A") && git_in(main, "commit -q -m one"));
  ASSERT_TRUE(
      git_in(main, "-c protocol.file.allow=always submodule add -q --name m '" + source.string() + "' m") &&
      git_in(main, "commit -q -m sub"));
  fs::remove_all(work_);
  ASSERT_TRUE(git_in(main, "worktree add -q '" + work_.string() + "'"));
  // The main repository moved into the linked work tree, the links between them mended.
  fs::rename(main, work_ / "main");
  ASSERT_TRUE(git_in(work_ / "main", "worktree repair '" + work_.string() + "'"));
  const fs::path own = work_ / "main/.git/worktrees/work";
  ASSERT_TRUE(fs::is_regular_file(own / "commondir"));
  ASSERT_TRUE(fixture("-c protocol.file.allow=always submodule update --init -q") &&
              fixture("submodule deinit -q m"));
  ASSERT_TRUE(fs::is_regular_file(own / "modules/m/HEAD")) << "git keeps the module elsewhere";
  ASSERT_FALSE(fs::exists(work_ / "m/.git"));
  const fs::path said = rig_.dir.path() / "git-path";
  ASSERT_EQ(
      std::system(("cd '" + work_.string() +
                   "' && git rev-parse --path-format=absolute --git-path modules/m > '" + said.string() + "'")
                      .c_str()),
      0);
  EXPECT_EQ(fs::weakly_canonical(text_of(said).substr(0, text_of(said).find('\n'))),
            fs::weakly_canonical(own / "modules/m"));

  const Json clean = turn_call("status", {});
  EXPECT_EQ(clean.value("exit_code", -1), 0) << clean.dump();
  reset_outside();
  put(outside_ / "evil.cfg", filter());
  put(own / "modules/m/config",
      text_of(own / "modules/m/config") + "[include]\n\tpath = " + (outside_ / "evil.cfg").string() + "\n");
  fs::remove(home_ / "ran");
  const std::string cause = "git: 仓库设置 " + (own / "modules/m/config").string() +
                            " 用 include.path 引入了另一个配置文件；git 的每个进程会各自找到并读取它，"
                            "调用之前无法审定，已拒绝执行（要引入的设置可放进用户自己的全局设置）";
  EXPECT_EQ(turn_call("status", {}).value("error", ""), cause);
  EXPECT_EQ(turn_call("diff", {"--submodule=log", "HEAD~1", "HEAD"}).value("error", ""), cause);
  EXPECT_FALSE(fs::exists(home_ / "ran"));
}

// A git directory in the work tree, named by the `.git` file: a checkout writes the repository's
// settings among the work tree's files.
TEST_F(DispatchGitSettings, AGitDirectoryAmongTheWorkTreesFilesIsRefused) {
  make_repository();
  put(work_ / "gd/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n" + filter());
  ASSERT_TRUE(fixture("add gd/config") && fixture("commit -q -m settings") && fixture("branch side"));
  fs::remove_all(work_ / "gd");
  ASSERT_TRUE(fixture("rm -q --cached gd/config") && fixture("commit -q -m gone"));
  fs::rename(work_ / ".git", work_ / "gd");
  put(work_ / ".git", "gitdir: gd\n");
  const std::string settings = text_of(work_ / "gd/config");
  // Plain git (without the tool's --git-dir, which a .git file would not name) takes the
  // repository's settings from the branch.
  ASSERT_TRUE(std::system(("cd '" + work_.string() +
                           "' && git -c core.hooksPath=/dev/null checkout side -- gd/config >/dev/null 2>&1")
                              .c_str()) == 0);
  ASSERT_NE(text_of(work_ / "gd/config"), settings) << "plain git left the settings alone";
  put(work_ / "gd/config", settings);
  const std::string cause = "git: " + (work_ / ".git").string() + " 把仓库目录指到了工作树之中（" +
                            fs::canonical(work_ / "gd").string() + "），检出的文件会改写它的设置，已拒绝执行";
  EXPECT_EQ(turn_call("checkout", {"side", "--", "gd/config"}).value("error", ""), cause);
  EXPECT_EQ(turn_call("status", {}).value("error", ""), cause);
  EXPECT_EQ(text_of(work_ / "gd/config"), settings);
  EXPECT_FALSE(fs::exists(home_ / "ran"));
}

// init's options that place the git directory elsewhere or copy a template into it, and a folder
// outside the workspace for init to make: plain git writes outside, the tool refuses and nothing
// outside changes. A folder inside, and the other options, still work.
TEST_F(DispatchGitSettings, InitPlacesNothingOutsideTheWorkspace) {
  const std::string separate =
      "git: init 的 --separate-git-dir 不允许（会把仓库目录放到工作区之外，或放进检出会改写的工作树之中）";
  const std::string templated =
      "git: init 的 --template 不允许（模板中的链接与设置会被带进仓库目录，git 会经由链接写到工作区之外）";
  const fs::path tpl = rig_.dir.path() / "tpl";
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool fresh;  // in a workspace without a repository, else in one with its .git
    std::string cause;
  } cases[] = {
      {"--separate-git-dir outside", {"--separate-git-dir=" + (outside_ / "g").string()}, true, separate},
      {"a shortening of it, its value apart", {"-q", "--sep", (outside_ / "g").string()}, true, separate},
      {"an existing repository moved outside",
       {"--separate-git-dir", (outside_ / "g").string()},
       false,
       separate},
      {"a template whose objects folder is a link outside", {"--template=" + tpl.string()}, true, templated},
      {"a shortening of it", {"--templ", tpl.string()}, true, templated},
      {"a folder outside to make",
       {"-q", (outside_ / "made").string()},
       true,
       "git: init 的目录 " + (outside_ / "made").string() +
           " 在工作区之外（init 会在那里建立目录），已拒绝执行"},
      {"a folder outside after --",
       {"--", "../../outside/made"},
       true,
       "git: init 的目录 ../../outside/made 在工作区之外（init 会在那里建立目录），已拒绝执行"},
  };
  fs::create_directories(tpl);
  fs::create_directory_symlink(outside_ / "folder", tpl / "objects");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      reset_outside();
      if (c.fresh) {
        fs::remove_all(work_);
        fs::create_directories(work_);
      } else {
        make_repository();
      }
    };
    make();
    std::string line = "init";
    for (const auto& arg : c.args) line += " '" + arg + "'";
    const auto before = snapshot(outside_);
    as_the_tool(line);
    ASSERT_NE(snapshot(outside_), before) << "plain git wrote nothing outside";
    make();
    const auto untouched = snapshot(outside_);
    const auto workspace = snapshot(work_);
    EXPECT_EQ(turn_call("init", c.args).value("error", ""), c.cause);
    EXPECT_EQ(snapshot(outside_), untouched);
    EXPECT_EQ(snapshot(work_), workspace);
  }

  fs::remove_all(work_);
  fs::create_directories(work_);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-q", "-b", "trunk"}, {"-q", "sub"}, {"--no-template"}}) {
    const Json out = turn_call("init", args);
    EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
  }
  EXPECT_TRUE(fs::is_directory(work_ / ".git"));
  EXPECT_TRUE(fs::is_directory(work_ / "sub"));
}

// The user's own global settings may include files, plainly and on a condition: the call reads
// them as git does.
TEST_F(DispatchGitSettings, TheUsersOwnGlobalIncludesKeepWorking) {
  make_repository();
  put(home_ / ".gitconfig-name", "[user]\n\tname = Included Name\n");
  put(home_ / ".gitconfig-work", "[user]\n\temail = work@example.invalid\n");
  put(home_ / ".gitconfig", text_of(home_ / ".gitconfig") + "[include]\n\tpath = ~/.gitconfig-name\n" +
                                "[includeIf \"gitdir:" + work_.string() + "/\"]\n\tpath = .gitconfig-work\n");
  put(work_ / "f.txt", "two\n");
  EXPECT_EQ(turn_call("commit", {"-q", "-am", "two"}).value("exit_code", -1), 0);
  const Json log = turn_call("log", {"-1", "--format=%an %ae"});
  EXPECT_EQ(log.value("stdout", ""), "Included Name work@example.invalid\n") << log.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_rig
