// What the git tool's remote and init may reach on this machine: a remote whose address is a path
// outside the workspace (a fetch copies that repository in, where show reads it), a repository
// made for other users to write, and init given a file where a folder is wanted. Plain git, run as
// the tool runs it, does each; the tool, reached through a turn of the built application, refuses
// with the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::snapshot;
using dispatch_git_rig::text_of;

class DispatchGitPlaces : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository in the work tree with f.txt committed and a remote u of a network address, a
  // repository outside holding secret.txt, and a link in the work tree to it.
  void make() {
    fs::remove_all(work_);
    fs::remove_all(theirs_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one") &&
                fixture("remote add u https://example.invalid/u.git"));
    fs::create_directory_symlink(theirs_, work_ / "link");
    put(theirs_ / "secret.txt", "secret\n");
    const std::string there = "-C '" + theirs_.string() + "' ";
    ASSERT_TRUE(fixture(there + "init -q") && fixture(there + "add -A") && fixture(there + "commit -q -m s"));
  }

  static std::string quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += " '" + arg + "'";
    return out;
  }

  fs::path theirs_ = outside_ / "theirs";
};

// Each address names the repository outside: plain git fetches it in and show reads its file; the
// tool refuses and the git directory stays as it was.
TEST_F(DispatchGitPlaces, ALocalRemoteOutsideTheWorkspaceIsRefused) {
  const std::string relative = theirs_.lexically_relative(work_).string();
  const std::string escaped = "file://localhost" + (outside_ / "the%69rs").string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string url;
    std::string then;  // what plain git runs next to fetch
    std::string remote;
  } cases[] = {
      {"an absolute path", {"add", "-f", "t", theirs_.string()}, theirs_.string(), "", "t"},
      {"a relative path", {"add", "-f", "t", relative}, relative, "", "t"},
      {"a file:// address",
       {"add", "-f", "t", "file://" + theirs_.string()},
       "file://" + theirs_.string(),
       "",
       "t"},
      {"a file:// address with a host and escapes", {"add", "-f", "t", escaped}, escaped, "", "t"},
      {"a link in the workspace", {"add", "-f", "t", "link"}, "link", "", "t"},
      {"after the end of the options", {"add", "-f", "--", "t", theirs_.string()}, theirs_.string(), "", "t"},
      {"set-url of a remote", {"set-url", "u", theirs_.string()}, theirs_.string(), "remote update u", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    ASSERT_TRUE(as_the_tool("remote" + quoted(c.args)));
    if (!c.then.empty()) {
      ASSERT_TRUE(as_the_tool(c.then));
    }
    ASSERT_TRUE(as_the_tool("show " + c.remote + "/main:secret.txt")) << "plain git fetched nothing";

    make();
    const auto before = snapshot(work_ / ".git");
    EXPECT_EQ(turn_call("remote", c.args).value("error", ""),
              "git: remote 的地址 " + c.url +
                  " 是工作区之外的本地仓库（git 会把那里的内容取进工作区），已拒绝执行");
    EXPECT_TRUE(snapshot(work_ / ".git") == before) << "the git directory changed";
  }
  // A second repository in the workspace is fetched as before.
  make();
  put(work_ / "second/g.txt", "g\n");
  ASSERT_TRUE(fixture("-C second init -q") && fixture("-C second add g.txt") &&
              fixture("-C second commit -q -m g"));
  const Json fetched = turn_call("remote", {"add", "-f", "second", "./second"});
  EXPECT_EQ(fetched.value("exit_code", -1), 0) << fetched.dump();
}

// A remote the repository's own settings name (a cloned or unpacked repository), or an address
// a url.<base>.insteadOf of the user's own rewrites (the repository's own is refused for its key),
// leads to the repository outside: plain git fetches its file in (or pushes there); each remote
// subcommand that talks to the remote is refused with the address as git resolves it, and the git
// directory stays as it was.
TEST_F(DispatchGitPlaces, ARemoteTheRepositoryNamesOutsideTheWorkspaceIsRefused) {
  const std::string there = theirs_.string();
  const std::string relative = theirs_.lexically_relative(work_).string();
  const std::string rewrite = "config --global url." + there + ".insteadOf https://example.invalid/u.git";
  const struct {
    std::string name;
    std::vector<std::string> setup;  // plain git in the work tree, before the tool is used
    std::string demo;                // plain git as the tool runs it
    std::string shown;               // then reads what came from outside, or went there
    std::vector<std::string> args;   // the tool's remote call
    std::string address;
  } cases[] = {
      {"a configured url, remote update",
       {"remote add o " + there},
       "fetch o",
       "show o/main:secret.txt",
       {"update"},
       there},
      {"a configured url, remote update naming it",
       {"remote add o " + there},
       "remote update o",
       "show o/main:secret.txt",
       {"update", "o"},
       there},
      {"a relative url, remote show",
       {"remote add o " + relative},
       "fetch o",
       "show o/main:secret.txt",
       {"show", "o"},
       relative},
      {"a file:// url, remote prune",
       {"remote add o file://" + there},
       "fetch o",
       "show o/main:secret.txt",
       {"prune", "o"},
       "file://" + there},
      {"a url through a link, set-head",
       {"remote add o link"},
       "fetch o",
       "show o/main:secret.txt",
       {"set-head", "o", "-a"},
       "link"},
      {"a second url",
       {"remote add o ./", "config --add remote.o.url " + there},
       "push o main:pushed",
       "-C " + there + " show pushed:f.txt",
       {"update", "o"},
       there},
      {"a pushurl",
       {"config remote.u.pushurl " + there},
       "push u main:pushed",
       "-C " + there + " show pushed:f.txt",
       {"update"},
       there},
      {"insteadOf, remote update", {rewrite}, "fetch u", "show u/main:secret.txt", {"update"}, there},
      {"insteadOf, remote add -f",
       {rewrite},
       "remote add -f n https://example.invalid/u.git",
       "show n/main:secret.txt",
       {"add", "-f", "n", "https://example.invalid/u.git"},
       there},
      {"a group naming the path",
       {"config remotes.g " + there},
       "remote update g",
       "show FETCH_HEAD:secret.txt",
       {"update", "g"},
       there},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    for (const auto& step : c.setup) ASSERT_TRUE(fixture(step)) << step;
    ASSERT_TRUE(as_the_tool(c.demo)) << c.demo;
    ASSERT_TRUE(fixture(c.shown)) << "plain git reached nothing outside";

    make();
    for (const auto& step : c.setup) ASSERT_TRUE(fixture(step)) << step;
    const auto before = snapshot(work_ / ".git");
    EXPECT_EQ(turn_call("remote", c.args).value("error", ""),
              "git: remote 的地址 " + c.address +
                  " 是工作区之外的本地仓库（git 会把那里的内容取进工作区），已拒绝执行");
    EXPECT_TRUE(snapshot(work_ / ".git") == before) << "the git directory changed";
  }
}

// The subcommands that name an address straight away are not the tool's at all: plain git fetches
// the repository outside with them; the tool refuses them by its list, before any git runs.
TEST_F(DispatchGitPlaces, ASubcommandNamingAnAddressIsNotRun) {
  make();
  ASSERT_TRUE(as_the_tool("fetch '" + theirs_.string() + "' main"));
  ASSERT_TRUE(as_the_tool("show FETCH_HEAD:secret.txt")) << "plain git fetched nothing";
  for (const std::string subcommand : {"fetch", "pull", "push", "ls-remote", "clone", "submodule"}) {
    SCOPED_TRACE(subcommand);
    make();
    const auto before = snapshot(work_ / ".git");
    const std::string error = turn_call(subcommand, {theirs_.string(), "main"}).value("error", "");
    EXPECT_TRUE(error.starts_with("git: 子命令 '" + subcommand + "' 不在白名单")) << error;
    EXPECT_TRUE(snapshot(work_ / ".git") == before) << "the git directory changed";
  }
}

// A remote in the workspace is fetched, one whose address is on the network is contacted (a port
// on this machine that nobody listens on: git's own failure comes back, not a refusal), and the
// calls that do not talk to a remote outside still run.
TEST_F(DispatchGitPlaces, RemotesInsideOrOnTheNetworkAreReached) {
  make();
  put(work_ / "second/g.txt", "g\n");
  ASSERT_TRUE(fixture("-C second init -q") && fixture("-C second add g.txt") &&
              fixture("-C second commit -q -m g") && fixture("remote add s ./second"));
  const Json inside = turn_call("remote", {"update", "s"});
  EXPECT_EQ(inside.value("exit_code", -1), 0) << inside.dump();
  EXPECT_TRUE(as_the_tool("show s/main:g.txt")) << "the remote in the workspace was not fetched";

  ASSERT_TRUE(fixture("remote set-url u http://127.0.0.1:1/u.git"));
  const Json network = turn_call("remote", {"update", "u"});
  EXPECT_FALSE(network.contains("error")) << network.dump();
  EXPECT_NE(network.value("exit_code", 0), 0) << network.dump();
  EXPECT_NE(network.value("stderr", "").find("127.0.0.1"), std::string::npos) << network.dump();

  ASSERT_TRUE(fixture("remote add o '" + theirs_.string() + "'") &&
              fixture("config --add remote.o.url ./second"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"show", "-n", "o"}, {"set-url", "--delete", "o", theirs_.string()}, {"remove", "o"}}) {
    SCOPED_TRACE(args.front());
    const Json ran = turn_call("remote", args);
    EXPECT_EQ(ran.value("exit_code", -1), 0) << ran.dump();
  }
}

// A partial clone fetches a missing object from its promisor remote whatever the subcommand: with
// that remote outside, plain git's show reads the outside repository's file by its object name;
// the tool refuses the call. With the promisor remote in the workspace, a read call reaches no
// remote and an approved checkout fetches the object.
TEST_F(DispatchGitPlaces, APartialCloneFetchingFromOutsideIsRefused) {
  // The object name of secret.txt in the outside repository.
  const auto secret_blob = [this] {
    std::string out;
    if (FILE* pipe = ::popen(("git -C '" + theirs_.string() + "' rev-parse HEAD:secret.txt").c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const auto clone_of = [this](const fs::path& origin) {
    make();
    ASSERT_TRUE(fixture("-C '" + origin.string() + "' config uploadpack.allowFilter true"));
    fs::remove_all(work_);
    fs::create_directories(work_);
    ASSERT_TRUE(fixture("clone -q --filter=blob:none --no-checkout 'file://" + origin.string() + "' clone"));
    fs::rename(work_ / "clone/.git", work_ / ".git");
    fs::remove_all(work_ / "clone");
  };
  clone_of(theirs_);
  const std::string blob = secret_blob();
  ASSERT_FALSE(blob.empty());
  ASSERT_TRUE(as_the_tool("show " + blob)) << "plain git fetched nothing";
  clone_of(theirs_);
  const auto before = snapshot(work_ / ".git");
  EXPECT_EQ(turn_call("show", {blob}).value("error", ""),
            "git: remote 的地址 file://" + theirs_.string() +
                " 是工作区之外的本地仓库（git 会把那里的内容取进工作区），已拒绝执行");
  EXPECT_TRUE(snapshot(work_ / ".git") == before) << "the git directory changed";

  // The same clone made of a copy in the workspace.
  clone_of(theirs_);
  fs::copy(theirs_, work_ / "origin", fs::copy_options::recursive);
  ASSERT_TRUE(fixture("remote set-url origin ./origin"));
  // A read call passes the checks but fetches nothing (it reaches no remote); an approved call
  // fetches the object from there.
  const Json shown = turn_call("show", {blob});
  EXPECT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_EQ(
      shown.value("refused", ""),
      "git: 只读的 git 调用（无需批准）不连接网络，也不运行凭据助手：git 要从远端补取缺少的对象，没有取回"
      "（git 的原因：fatal: transport 'file' not allowed）")
      << shown.dump();
  const Json restored = turn_call("checkout", {"HEAD", "--", "secret.txt"});
  EXPECT_EQ(restored.value("exit_code", -1), 0) << restored.dump();
  EXPECT_EQ(text_of(work_ / "secret.txt"), "secret\n") << restored.dump();
}

// init's --shared in the forms that let users other than the owner write the repository (its
// settings, its objects): plain git makes one; the tool refuses and makes nothing. The forms that
// keep it the owner's make it as before.
TEST_F(DispatchGitPlaces, InitRefusesARepositoryOthersMayWrite) {
  // The first file or folder below `dir` that others than its owner may write, else "".
  const auto writable = [](const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
        return entry.path().string();
    }
    return std::string();
  };
  for (const std::string arg :
       {"--shared=0777", "--shared=all", "--shared=world", "--shared=everybody", "--shared=group", "--shared",
        "--shared=true", "--shared=0660", "--shared=2", "--sha=all"}) {
    SCOPED_TRACE(arg);
    fs::remove_all(work_);
    fs::create_directories(work_);
    ASSERT_TRUE(fixture("init -q " + arg + " plain"));
    EXPECT_NE(writable(work_ / "plain/.git"), "") << "plain git made a repository only its owner may write";
    EXPECT_EQ(
        turn_call("init", {"-q", arg, "made"}).value("error", ""),
        "git: init 的 " + arg + " 不允许（建立的仓库其他用户也能写入，他们可借此改写仓库的设置与内容）");
    EXPECT_FALSE(fs::exists(work_ / "made"));
  }
  for (const std::string arg :
       {"--shared=umask", "--shared=false", "--shared=0", "--shared=0600", "--shared=0640"}) {
    SCOPED_TRACE(arg);
    fs::remove_all(work_);
    fs::create_directories(work_);
    const Json made = turn_call("init", {"-q", arg, "made"});
    EXPECT_EQ(made.value("exit_code", -1), 0) << made.dump();
    EXPECT_TRUE(fs::exists(work_ / "made/.git/HEAD"));
  }
}

class DispatchGitInitCause : public dispatch_git_rig::DispatchGitTest {};

// init given an existing file, or a folder below one, says so, naming the file.
TEST_F(DispatchGitInitCause, InitOnAnExistingFileNamesIt) {
  fs::create_directories(work_);
  put(work_ / "f.txt", "one\n");
  const std::string file = fs::weakly_canonical(work_ / "f.txt").string();
  for (const std::string& arg : std::vector<std::string>{"f.txt", "f.txt/sub", (work_ / "f.txt").string()}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(turn_call("init", {arg}).value("error", ""),
              "git: init 无法在 " + arg + " 建立仓库：" + file + " 是已有的文件，不是目录，已拒绝执行");
    EXPECT_EQ(text_of(work_ / "f.txt"), "one\n");
    EXPECT_FALSE(fs::exists(work_ / ".git"));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
