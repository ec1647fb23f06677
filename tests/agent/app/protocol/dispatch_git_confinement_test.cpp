// The git tool's remotes that lead git to a repository in HOME: by "~", through a `.git` file, links
// in a git directory, alternates, an insteadOf of the repository's own, a set-url. Plain git run
// as the tool runs it fetches the repository's file in; the tool, reached through a turn of the
// built application, refuses each before git runs, and with those checks switched off the kernel
// keeps git from the repository and the tool names the place it refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "agent/tools/git/git_tool.hpp"
#include "base/landlock.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::snapshot;

// The checks of remote addresses off for the scope's life.
class ChecksOff {
 public:
  ChecksOff() { testing_git_remote_checks(false); }
  ~ChecksOff() { testing_git_remote_checks(true); }
  ChecksOff(const ChecksOff&) = delete;
  ChecksOff& operator=(const ChecksOff&) = delete;
};

class DispatchGitConfinement : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository in the work tree with f.txt committed, and the user's repository ~/secret holding
  // secret.txt.
  void make() {
    fs::remove_all(work_);
    fs::remove_all(secret_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
    put(secret_ / "secret.txt", "secret\n");
    const std::string there = "-C '" + secret_.string() + "' ";
    ASSERT_TRUE(fixture(there + "init -q") && fixture(there + "add -A") && fixture(there + "commit -q -m s"));
  }

  std::string out_of(const std::string& args) {
    std::string out;
    if (FILE* pipe = ::popen(("cd '" + work_.string() + "' && git " + args + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Whether the work tree's repository holds the object of secret.txt.
  bool holds_secret() {
    return fixture("cat-file -e " + out_of("-C '" + secret_.string() + "' rev-parse HEAD:secret.txt"));
  }

  fs::path secret_ = home_ / "secret";
};

constexpr const char* kTail = "（git 会把那里的内容取进工作区），已拒绝执行";

TEST_F(DispatchGitConfinement, RemotesThatLeadIntoHomeAreRefusedBeforeGitAndByTheKernel) {
  const std::string secret_git = (secret_ / ".git").string();
  const struct {
    std::string name;
    std::vector<std::string> setup;               // plain git in the work tree, and files
    std::vector<std::vector<std::string>> calls;  // the tool's remote calls; the first is refused
    std::string refusal;                          // its refusal's start
    std::string tail = kTail;                     // and its end
  } cases[] = {
      {"~", {}, {{"add", "-f", "t", "~/secret"}}, "git: remote 的地址 ~/secret 是工作区之外的本地仓库"},
      {"~ to the git directory",
       {},
       {{"add", "-f", "t", "~/./secret/.git"}},
       "git: remote 的地址 ~/./secret/.git 是工作区之外的本地仓库"},
      {"a .git file naming the outside",
       {"gitfile"},
       {{"add", "-f", "t", "vendor/src"}},
       "git: remote 的地址 vendor/src 所指的仓库经由 " + secret_git},
      {"links in the git directory",
       {"links"},
       {{"add", "-f", "t", "v2"}},
       "git: remote 的地址 v2 所指的仓库经由 " + (work_ / "v2/.git/objects").string()},
      {"a bare repository's alternates",
       {"bare"},
       {{"add", "-f", "t", "bare"}},
       "git: remote 的地址 bare 所指的仓库经由 "},
      // The repository's own settings may not rewrite an address in a call that reaches a remote.
      {"insteadOf of the repository's own",
       {"config url.~/secret.insteadOf vend"},
       {{"add", "-f", "t", "vend"}},
       "git: 仓库 " + (work_ / ".git").string() + " 自己的设置中有 url.~/secret.insteadof；",
       "只能放在用户自己的 git 设置中，已拒绝执行"},
      {"insteadOf of the user's own",
       {"config --global url.~/secret.insteadOf vend2"},
       {{"add", "-f", "t", "vend2"}},
       "git: remote 的地址 ~/secret 是工作区之外的本地仓库"},
      {"set-url, then update",
       {"remote add t ./"},
       {{"set-url", "t", "~/secret"}, {"update", "t"}},
       "git: remote 的地址 ~/secret 是工作区之外的本地仓库"},
  };
  const auto prepare = [&](const std::vector<std::string>& setup) {
    make();
    for (const auto& step : setup) {
      if (step == "gitfile") {
        put(work_ / "vendor/src/.git", "gitdir: " + secret_git + "\n");
      } else if (step == "links") {
        ASSERT_TRUE(fixture("init -q v2"));
        fs::remove_all(work_ / "v2/.git/objects");
        fs::remove_all(work_ / "v2/.git/refs");
        fs::create_directory_symlink(secret_ / ".git/objects", work_ / "v2/.git/objects");
        fs::create_directory_symlink(secret_ / ".git/refs", work_ / "v2/.git/refs");
      } else if (step == "bare") {
        ASSERT_TRUE(fixture("init -q --bare bare"));
        put(work_ / "bare/objects/info/alternates", (secret_ / ".git/objects").string() + "\n");
        ASSERT_TRUE(fixture("-C bare update-ref refs/heads/main " +
                            out_of("-C '" + secret_.string() + "' rev-parse HEAD")));
      } else {
        ASSERT_TRUE(fixture(step)) << step;
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain git, as the tool runs it, fetches the secret in.
    prepare(c.setup);
    for (const auto& call : c.calls) {
      std::string line = "remote";
      for (const auto& arg : call) line += " '" + arg + "'";
      as_the_tool(line);
    }
    ASSERT_TRUE(holds_secret()) << "plain git fetched nothing";

    prepare(c.setup);
    const auto before = snapshot(work_ / ".git");
    const std::string error = turn_call("remote", c.calls.front()).value("error", "");
    EXPECT_TRUE(error.starts_with(c.refusal) && error.ends_with(c.tail)) << error;
    EXPECT_TRUE(snapshot(work_ / ".git") == before) << "the git directory changed";

    if (base::landlock_abi() == 0) continue;
    prepare(c.setup);
    ChecksOff off;
    Json last;
    for (const auto& call : c.calls) last = turn_call("remote", call);
    EXPECT_FALSE(holds_secret()) << last.dump();
    const std::string refused = last.value("refused", "");
    EXPECT_TRUE(refused.starts_with("git: 系统不允许 git 读取 ")) << last.dump();
    EXPECT_NE(refused.find(secret_.string()), std::string::npos) << last.dump();
  }
}

// The work tree's own alternates leading into HOME: plain git shows the secret by its object name;
// through the tool git cannot read it, and the place is named.
TEST_F(DispatchGitConfinement, TheRepositorysOwnAlternatesOutsideAreNotRead) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  make();
  const std::string blob = out_of("-C '" + secret_.string() + "' rev-parse HEAD:secret.txt");
  put(work_ / ".git/objects/info/alternates", (secret_ / ".git/objects").string() + "\n");
  ASSERT_TRUE(as_the_tool("show " + blob)) << "plain git read nothing";
  const Json shown = turn_call("show", {blob});
  EXPECT_EQ(shown.value("stdout", "").find("secret"), std::string::npos) << shown.dump();
  EXPECT_NE(shown.value("refused", "").find((secret_ / ".git/objects").string()), std::string::npos)
      << shown.dump();
}

// Under the confinement a remote inside the workspace is still fetched, and a network remote is
// still contacted (a port nobody listens on: git's own failure, nothing refused).
TEST_F(DispatchGitConfinement, RemotesInsideAndOnTheNetworkAreStillReached) {
  make();
  put(work_ / "second/g.txt", "g\n");
  ASSERT_TRUE(fixture("-C second init -q") && fixture("-C second add g.txt") &&
              fixture("-C second commit -q -m g"));
  const Json inside = turn_call("remote", {"add", "-f", "s", "./second"});
  EXPECT_EQ(inside.value("exit_code", -1), 0) << inside.dump();
  EXPECT_FALSE(inside.contains("refused")) << inside.dump();
  EXPECT_TRUE(as_the_tool("show s/main:g.txt")) << "the remote in the workspace was not fetched";

  const Json network = turn_call("remote", {"add", "-f", "n", "http://127.0.0.1:1/n.git"});
  EXPECT_FALSE(network.contains("error")) << network.dump();
  EXPECT_FALSE(network.contains("refused")) << network.dump();
  EXPECT_NE(network.value("stderr", "").find("127.0.0.1"), std::string::npos) << network.dump();
}

// The user's ssh keys and git's stored credentials are readable by git only in the own run of a
// remote call: a read call (answered with no approval) that names them as files to compare, and a
// commit whose message they would be, meet the kernel's refusal with the place named; a fetch from a
// network remote still hands them to the user's own ssh program.
TEST_F(DispatchGitConfinement, KeysAndStoredCredentialsAreReadOnlyByACallThatReachesARemote) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  make();
  const fs::path key = home_ / ".ssh/id_ed25519";
  const fs::path stored = home_ / ".git-credentials";
  const fs::path xdg_stored = home_ / ".config/git/credentials";
  put(key, "KEY-BYTES\n");
  put(stored, "https://u:STORED-TOKEN@example.invalid\n");
  put(xdg_stored, "https://u:XDG-TOKEN@example.invalid\n");
  const struct {
    std::string subcommand;
    std::vector<std::string> args;
    std::string secret;
  } cases[] = {
      {"diff", {"--no-index", "f.txt", key.string()}, "KEY-BYTES"},
      {"diff", {"--no-index", "f.txt", stored.string()}, "STORED-TOKEN"},
      {"diff", {"--no-index", "f.txt", xdg_stored.string()}, "XDG-TOKEN"},
      {"commit", {"--allow-empty", "-F", key.string()}, "KEY-BYTES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand + " " + c.args.back());
    const Json out = turn_call(c.subcommand, c.args);
    EXPECT_EQ(out.dump().find(c.secret), std::string::npos) << out.dump();
    EXPECT_NE(out.value("refused", "").find(c.args.back()), std::string::npos) << out.dump();
  }
  EXPECT_EQ(out_of("log --format=%B").find("KEY-BYTES"), std::string::npos);

  // The user's own ssh program, named by the user's settings, reads the key in a fetch.
  const fs::path ssh = home_ / "run-ssh";
  put(ssh, "#!/bin/sh\nhead -c 9 '" + key.string() + "' >&2\nexit 1\n");
  ::chmod(ssh.c_str(), 0755);
  std::ofstream(home_ / ".gitconfig", std::ios::app) << "[core]\n\tsshCommand = " << ssh.string() << "\n";
  const Json fetched = turn_call("remote", {"add", "-f", "o", "ssh://example.invalid/x.git"});
  EXPECT_NE(fetched.value("stderr", "").find("KEY-BYTES"), std::string::npos) << fetched.dump();
  // A partial clone's fetch of a missing object in a read call, which nobody approved, reaches no
  // remote: the ssh program is not even run.
  ASSERT_TRUE(fixture("config core.repositoryformatversion 1") && fixture("config remote.o.promisor true") &&
              fixture("config extensions.partialclone o"));
  const Json shown = turn_call("show", {"0123456789abcdef0123456789abcdef01234567"});
  EXPECT_EQ(shown.dump().find("KEY-BYTES"), std::string::npos) << shown.dump();
  EXPECT_NE(shown.value("refused", "").find("transport 'ssh' not allowed"), std::string::npos)
      << shown.dump();
}

// A path outside that git turns down on its own ("outside repository") is named as out of git's
// reach, never as a read the kernel refused.
TEST_F(DispatchGitConfinement, APathGitTurnsDownItselfIsNotCalledRefused) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  make();
  const fs::path other = outside_ / "o.txt";
  put(other, "outside\n");
  const Json logged = turn_call("log", {"--", other.string()});
  EXPECT_NE(logged.value("stderr", "").find("outside repository"), std::string::npos) << logged.dump();
  // A plain file outside is named as a file git does not read, not as a repository's contents.
  EXPECT_EQ(logged.value("refused", ""),
            "git: 系统不允许 git 读取 " + other.string() +
                "：git 只能读写工作区，读取系统目录与用户的 git 设置，不会读取工作区之外的文件")
      << logged.dump();
}

// A credential helper of the user's own settings given as a shell command ("!" and the program's
// path, as for a helper outside the system's folders) runs under the confinement: a remote that asks
// for credentials reaches it.
TEST_F(DispatchGitConfinement, TheUsersHelperGivenAsAShellCommandRuns) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  make();
  auto remote =
      asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  remote->respond([](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
    return fakes::ScriptedAnswer().bytes(
        fakes::http_whole(401, "text/plain", "no", {{"WWW-Authenticate", "Basic realm=\"r\""}}));
  });
  const fs::path helper = home_ / "run-helper";
  put(helper, "#!/bin/sh\necho HELPER-RAN >&2\n");
  ::chmod(helper.c_str(), 0755);
  std::ofstream(home_ / ".gitconfig", std::ios::app)
      << "[credential]\n\thelper = !" << helper.string() << "\n";
  const Json fetched = turn_call("remote", {"add", "-f", "o", remote->base_url() + "/x.git"});
  EXPECT_NE(fetched.value("stderr", "").find("HELPER-RAN"), std::string::npos) << fetched.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_rig
