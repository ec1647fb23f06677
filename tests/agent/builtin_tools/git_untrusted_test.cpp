// A repository is data: what it holds (its settings, a `.git` file, the settings of its module
// directories) neither runs a program through the git tool nor moves where git reads and writes
// past the workspace. Each fixture is first shown to work with plain git.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/git/git_program_keys.hpp"
#include "git_rig.hpp"

namespace git_untrusted_test {

using agent::GitKeyHandling;
using agent::Json;
namespace fs = std::filesystem;

// Every file below `root` with its bytes, the folders among them as "<folder>/".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[name + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Every subcommand of the tool, reading first, on a repository holding f.txt and a.bin.
std::vector<Json> every_subcommand() {
  const auto call = [](const char* subcommand, std::vector<std::string> args) {
    return Json{{"subcommand", subcommand}, {"args", args}};
  };
  return {call("status", {}),
          call("diff", {"HEAD"}),
          call("log", {"-p", "-1"}),
          call("show", {"HEAD"}),
          call("show", {":f.txt"}),
          call("ls-files", {}),
          call("rev-parse", {"--show-toplevel"}),
          call("blame", {"f.txt"}),
          call("add", {"-A"}),
          call("commit", {"-q", "-m", "edit"}),
          call("checkout", {"--", "."}),
          call("restore", {"."}),
          call("switch", {"side"}),
          call("switch", {"main"}),
          call("stash", {}),
          call("branch", {"other"}),
          call("remote", {"update"}),
          call("init", {})};
}

class GitRepositoryIsData : public git_rig::GitTool {
 protected:
  void SetUp() override {
    git_rig::GitTool::SetUp();
    fs::create_directories(outside_);
    builtin_rig::put(outside_ / "secret.txt", "the user's own\n");
    fs::create_directories(marks_);
  }

  // A program in HOME that leaves the marker `name` when it runs and passes its input on.
  std::string marker_program(const std::string& name) { return program(marks_, name, "cat\n"); }

  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(marks_)) out.push_back(entry.path().filename().string());
    return out;
  }

  // A repository in the working directory: f.txt and a.bin on main, a change of both on side, and
  // a remote o that is a plain copy.
  void make_repository() {
    ASSERT_TRUE(git("init -q"));
    builtin_rig::put(dir_ / "f.txt", "one\n");
    builtin_rig::put(dir_ / "a.bin", "bytes\n");
    builtin_rig::put(dir_ / ".gitattributes", "* filter=evil diff=evil merge=evil\n");
    ASSERT_TRUE(git("add -A") && git("commit -q -m one"));
    ASSERT_TRUE(git("switch -q -c side"));
    builtin_rig::put(dir_ / "f.txt", "two\n");
    ASSERT_TRUE(git("commit -q -am two") && git("switch -q main"));
    ASSERT_TRUE(git("clone -q --bare . '" + upstream_.path().string() + "/o.git'"));
    ASSERT_TRUE(git("remote add o '" + upstream_.path().string() + "/o.git'"));
    builtin_rig::put(dir_ / "f.txt", "changed\n");
  }

  // Runs every subcommand through the tool: no marker appears and nothing outside the workspace
  // changes. Returns the outputs.
  std::vector<Json> run_everything(const std::string& what) {
    const auto before = snapshot(home_.path());
    std::vector<Json> outputs;
    for (const auto& call : every_subcommand()) {
      auto out = invoke(tool_, call);
      EXPECT_TRUE(out.value.contains("exit_code") || out.value.contains("error")) << what << call.dump();
      EXPECT_TRUE(marks().empty()) << what << ": " << call.dump() << " ran "
                                   << ::testing::PrintToString(marks()) << " " << out.value.dump();
      outputs.push_back(out.value);
    }
    EXPECT_EQ(snapshot(home_.path()), before) << what << ": a file outside the workspace changed";
    return outputs;
  }

  fs::path outside_ = home_ / "outside";
  fs::path marks_ = home_ / "marks";
  test_support::TempDir upstream_;
};

// A submodule's own settings run a program: the submodule is on main only, so on the current
// branch it is not checked out and its settings lie in .git/modules/sub alone; they name a smudge
// filter, its .gitattributes applies it, and the superproject asks for recursion.
TEST_F(GitRepositoryIsData, ASubmoduleNotCheckedOutRunsNoFilterOnSwitch) {
  const fs::path sub_source = home_ / "sub-source";
  fs::create_directories(sub_source);
  const std::string in_sub = "cd '" + sub_source.string() + "' && ";
  builtin_rig::put(sub_source / ".gitattributes", "*.bin filter=evil\n");
  builtin_rig::put(sub_source / "x.bin", "x\n");
  ASSERT_EQ(std::system((in_sub + "git init -q && git add -A && git commit -q -m s").c_str()), 0);

  ASSERT_TRUE(git("init -q") && git("commit -q --allow-empty -m base") && git("branch other"));
  ASSERT_TRUE(git("-c protocol.file.allow=always submodule add -q '" + sub_source.string() + "' sub") &&
              git("commit -q -m sub"));
  ASSERT_TRUE(git("switch -q other"));
  fs::remove_all(dir_ / "sub");
  ASSERT_TRUE(
      git("config --file .git/modules/sub/config filter.evil.smudge '" + marker_program("smudge") + "'"));
  ASSERT_TRUE(git("config submodule.recurse true"));
  fs::remove_all(sub_source);

  // Plain git runs the filter.
  ASSERT_TRUE(git("switch main"));
  ASSERT_EQ(marks(), std::vector<std::string>{"smudge"});
  fs::remove(marks_ / "smudge");
  const auto back = [&] {
    ASSERT_TRUE(git("-c submodule.recurse=false switch -q -f other"));
    fs::remove_all(dir_ / "sub");
  };
  back();

  for (const Json& call : {Json{{"subcommand", "switch"}, {"args", Json::array({"main"})}},
                           Json{{"subcommand", "checkout"}, {"args", Json::array({"main"})}}}) {
    auto out = run(call);
    EXPECT_EQ(out["exit_code"], 0) << out.dump();
    EXPECT_TRUE(marks().empty()) << call.dump() << " " << out.dump();
    back();
  }
  // Recursion asked for by the model is refused before anything runs.
  for (const char* recurse : {"--recurse-submodules", "--recurse-submodules=yes", "--recurse-sub", "--rec"}) {
    EXPECT_EQ(error_of(tool_, Json{{"subcommand", "switch"}, {"args", Json::array({recurse, "main"})}}),
              "git: --recurse-submodules 不允许（会进入子模块，运行子模块仓库配置的程序）");
  }
  EXPECT_TRUE(marks().empty());
  run_everything("the submodule's filter");
}

// The repository moves where git works: its core.worktree, a `.git` file, a `commondir`, a link,
// a repository around the workspace. Plain git reads or writes outside the workspace; the tool
// refuses with the cause and leaves everything outside as it was.
TEST_F(GitRepositoryIsData, TheRepositoryCannotMoveGitOutsideTheWorkspace) {
  const fs::path elsewhere = home_ / "elsewhere.git";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string plain;  // writes outside or lists what lies there
    std::string cause;
  } cases[] = {
      {"core.worktree naming a folder outside",
       [&] {
         make_repository();
         ASSERT_TRUE(git("config core.worktree '" + outside_.string() + "'"));
       },
       "checkout -- .",
       "git: 仓库设置 core.worktree 把工作树指到了工作区之外（" + outside_.string() + "），已拒绝执行"},
      {"a .git file naming a git directory outside",
       [&] {
         make_repository();
         fs::rename(dir_ / ".git", elsewhere);
         builtin_rig::put(dir_ / ".git", "gitdir: " + elsewhere.string() + "\n");
       },
       "add -A",
       "git: " + (dir_ / ".git").string() + " 把仓库目录指到了工作区之外（" + elsewhere.string() +
           "），已拒绝执行"},
      {"a .git link to a git directory outside",
       [&] {
         make_repository();
         fs::rename(dir_ / ".git", elsewhere);
         fs::create_directory_symlink(elsewhere, dir_ / ".git");
       },
       "add -A",
       "git: " + (dir_ / ".git").string() + " 把仓库目录指到了工作区之外（" + elsewhere.string() +
           "），已拒绝执行"},
      {"a .git link to a file inside naming a git directory outside",
       [&] {
         make_repository();
         fs::rename(dir_ / ".git", elsewhere);
         builtin_rig::put(dir_ / "decoy", "gitdir: " + elsewhere.string() + "\n");
         fs::create_symlink(dir_ / "decoy", dir_ / ".git");
       },
       "add -A",
       "git: " + (dir_ / ".git").string() + " 把仓库目录指到了工作区之外（" + elsewhere.string() +
           "），已拒绝执行"},
      {"a checked-out submodule's .git file naming a git directory outside",
       [&] {
         make_repository();
         ASSERT_TRUE(git("-c protocol.file.allow=always submodule add -q '" + upstream_.path().string() +
                         "/o.git' sub") &&
                     git("commit -q -m sub"));
         fs::rename(dir_ / ".git/modules/sub", elsewhere);
         builtin_rig::put(dir_ / "sub/.git", "gitdir: " + elsewhere.string() + "\n");
         ASSERT_TRUE(git("config --file '" + (elsewhere / "config").string() + "' core.worktree '" +
                         (dir_ / "sub").string() + "'"));
       },
       "-C sub commit -q --allow-empty -m x",
       "git: " + (dir_ / "sub/.git").string() + " 把仓库目录指到了工作区之外（" + elsewhere.string() +
           "），已拒绝执行"},
      {"a commondir naming a git directory outside",
       [&] {
         make_repository();
         fs::rename(dir_ / ".git", elsewhere);
         ASSERT_TRUE(git("init -q"));
         builtin_rig::put(dir_ / ".git/commondir", elsewhere.string() + "\n");
       },
       "add -A", "git: 仓库目录的 commondir 指到了工作区之外（" + elsewhere.string() + "），已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    fs::remove_all(elsewhere);
    fs::remove_all(upstream_.path());
    fs::create_directories(upstream_.path());
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    builtin_rig::put(outside_ / "secret.txt", "the user's own\n");
    c.make();
    const auto before = snapshot(home_.path());
    ASSERT_TRUE(git(c.plain));
    ASSERT_NE(snapshot(home_.path()), before) << "plain git wrote nothing outside";
    // Put back what plain git wrote, then run every subcommand through the tool.
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    builtin_rig::put(outside_ / "secret.txt", "the user's own\n");
    for (const auto& out : run_everything(c.name)) EXPECT_EQ(out.value("error", ""), c.cause) << out.dump();
  }
}

// The environment does not move git either, and a workspace inside another repository is not
// that repository.
TEST_F(GitRepositoryIsData, TheEnvironmentAndAnOuterRepositoryAreNotTheWorkspaces) {
  const fs::path outer = home_ / "outer";
  fs::create_directories(outer);
  ASSERT_EQ(std::system(("cd '" + outer.string() + "' && git init -q").c_str()), 0);
  make_repository();
  env_.set("GIT_DIR", (outer / ".git").string());
  env_.set("GIT_WORK_TREE", outer.string());
  auto status = run(Json{{"subcommand", "status"}, {"args", Json::array({"--porcelain"})}});
  EXPECT_EQ(status["stdout"], " M f.txt\n") << status.dump();
  auto top = run(Json{{"subcommand", "rev-parse"}, {"args", Json::array({"--show-toplevel"})}});
  EXPECT_EQ(top["stdout"], fs::canonical(dir_.path()).string() + "\n") << top.dump();
  env_.unset("GIT_DIR");
  env_.unset("GIT_WORK_TREE");

  test_support::TempDir holder;
  ASSERT_EQ(std::system(("cd '" + holder.path().string() + "' && git init -q").c_str()), 0);
  const fs::path inner = holder / "work";
  fs::create_directories(inner);
  agent::ToolContext ctx = context();
  ctx.roots = {inner};
  auto refused = invoke(tool_, Json{{"subcommand", "status"}}, ctx);
  EXPECT_EQ(refused.value["error"], "git: 工作区不是仓库的顶层，它在外层目录 " +
                                        fs::canonical(holder.path()).string() +
                                        " 的仓库之内；git 只在工作区自己的仓库中运行，已拒绝执行");
  // init makes the workspace a repository of its own.
  auto made = invoke(tool_, Json{{"subcommand", "init"}, {"args", Json::array({"-q"})}}, ctx);
  EXPECT_EQ(made.value["exit_code"], 0) << made.value.dump();
  EXPECT_TRUE(fs::is_directory(inner / ".git"));
}

// As git's safe.directory: a repository of another user is refused unless the user's own settings
// name it.
TEST_F(GitRepositoryIsData, ARepositoryOfAnotherUserIsRefused) {
  make_repository();
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the repository away";
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(tool_, Json{{"subcommand", "status"}}),
            "git: 仓库不属于当前用户（与 git 的 safe.directory 规则相同），已拒绝执行");
  ASSERT_EQ(std::system(("git config --global safe.directory '" + dir_.path().string() + "'").c_str()), 0);
  EXPECT_EQ(run(Json{{"subcommand", "status"}})["exit_code"], 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
}

// A key of the table with its placeholder filled so that the fixture's repository uses it.
std::string filled(std::string_view form) {
  std::string key(form);
  if (const auto open = key.find('<'); open != std::string::npos) {
    const std::string part = key.substr(open, key.find('>', open) + 1 - open);
    const std::string name = part == "<name>"        ? "o"
                             : part == "<url>"       ? "https://example.invalid"
                             : part == "<cmd>"       ? "status"
                             : part == "<condition>" ? "gitdir:/"
                                                     : "evil";
    key.replace(open, part.size(), name);
  }
  return key;
}

// The keys of the table that name a path, with what the fixture sets them to.
bool names_a_path(std::string_view key) {
  for (std::string_view tail : {"path", "file", "dir", "worktree", "template", "templatedir", "signingkey",
                                "cainfo", "capath", "sslcert", "sslkey", "skiplist", "pubkey", "blob"}) {
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with(tail)) return true;
  }
  return false;
}

// The rows of the table whose keys the test below sets: every key that names a program, and every
// key that names a path unless it is judged harmless (a switch that names a path is set too).
std::vector<std::size_t> judged_rows() {
  std::vector<std::size_t> out;
  const auto rows = agent::git_program_keys();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.key.ends_with("*")) continue;
    // A program's path under a tool's name is a program.
    const bool path = names_a_path(row.key) && row.key.find("<tool>") == std::string_view::npos;
    if (row.handling == GitKeyHandling::Harmless && (!path || row.why.starts_with("a switch"))) continue;
    out.push_back(i);
  }
  return out;
}

// The keys this machine's git documents, in lower case, asked once.
const std::set<std::string>& documented_keys() {
  static const std::set<std::string> documented = [] {
    std::set<std::string> keys;
    FILE* pipe = ::popen("git help --config 2>/dev/null", "r");
    if (pipe == nullptr) return keys;
    for (char line[512]; std::fgets(line, sizeof line, pipe) != nullptr;) {
      std::string key(line);
      while (!key.empty() && key.back() == '\n') key.pop_back();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keys.insert(key);
    }
    ::pclose(pipe);
    return keys;
  }();
  return documented;
}

std::string lower_key(std::string_view key) {
  std::string form(key);
  for (char& c : form) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return form;
}

class GitRepositoryKeyIsData : public GitRepositoryIsData,
                               public ::testing::WithParamInterface<std::size_t> {};

// One repository per kind of key that the table judges and git documents, the key set in the
// repository's own settings and, apart, in a module directory's: a program key names a program
// that leaves a marker, a path key a place outside the workspace (an include, a file of settings
// there that names such a program). Every subcommand runs; no marker appears and nothing outside
// changes. One case a key, so that the keys' cases share the machine's cores.
TEST_P(GitRepositoryKeyIsData, EveryJudgedKeyOfTheRepositoryOrAModuleLeavesTheMarkerAndTheOutsideAlone) {
  const auto& row = agent::git_program_keys()[GetParam()];
  if (!documented_keys().contains(lower_key(row.key)))
    GTEST_SKIP() << "this git does not document " << row.key;
  const fs::path settings = outside_ / "settings.cfg";
  const bool path = names_a_path(row.key) && row.key.find("<tool>") == std::string_view::npos;
  const std::string key = filled(row.key);
  const std::string value = !path                    ? marker_program("program")
                            : key.ends_with(".path") ? settings.string()
                                                     : (outside_ / "x").string();
  for (const bool in_module : {false, true}) {
    const std::string what = key + (in_module ? " in a module directory" : "");
    SCOPED_TRACE(what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    fs::remove_all(upstream_.path());
    fs::create_directories(upstream_.path());
    make_repository();
    builtin_rig::put(settings, "[filter \"evil\"]\n\tsmudge = " + marker_program("included") +
                                   "\n\tclean = " + marker_program("included") + "\n");
    std::string where;
    if (in_module) {
      ASSERT_TRUE(git("init -q --bare .git/modules/m"));
      where = "--git-dir=.git/modules/m ";
    }
    ASSERT_TRUE(git(where + "config '" + key + "' '" + value + "'")) << key;
    fs::remove_all(marks_);
    fs::create_directories(marks_);
    run_everything(what);
  }
}

// Each case is named by its key, letters and digits kept and every other character an underscore
// (a placeholder's part dropped), with the row's place in the table after it.
INSTANTIATE_TEST_SUITE_P(, GitRepositoryKeyIsData, ::testing::ValuesIn(judged_rows()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           bool in_placeholder = false;
                           for (const char c : agent::git_program_keys()[info.param].key) {
                             if (c == '<') in_placeholder = true;
                             if (!in_placeholder)
                               name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             if (c == '>') in_placeholder = false;
                           }
                           return name + "_" + std::to_string(info.param);
                         });

// The keys set above cover more than forty kinds that this machine's git documents.
TEST(GitRepositoryKeysAreData, MoreThanFortyDocumentedKindsOfKeyAreSet) {
  std::size_t kinds = 0;
  for (const std::size_t i : judged_rows())
    if (documented_keys().contains(lower_key(agent::git_program_keys()[i].key))) ++kinds;
  EXPECT_GT(kinds, 40u);
}

}  // namespace git_untrusted_test
