// What lies outside the workspace that a git call must not hand on: the user's ssh keys, git's
// stored credentials, the user's own files of settings (which may hold a token in an address) and
// the credentials a helper of the user's gives. A read call needs no approval and its arguments are
// the model's to write; in a partial clone a call may fetch missing objects from a remote. There,
// through a turn of the built application, no read call makes git read those files, and its fetch
// reaches no remote at all, the failure said in Chinese; the own run of an approved remote call
// still has them. Also here: the user's includes read from the copies
// git is given, and a temporary folder in the workspace giving way to a private one outside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/landlock.hpp"
#include "support/scoped_env.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::kMissing;
using dispatch_git_rig::put;
using dispatch_git_rig::text_of;
using Env = test_support::ScopedEnv;

class DispatchGitSecrets : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository in the work tree with f.txt committed.
  void make_repository() {
    fs::remove_all(work_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
  }

  // The repository made a partial clone whose missing objects git fetches from the remote o at
  // `address`.
  void make_partial_clone(const std::string& address) {
    make_repository();
    ASSERT_TRUE(fixture("remote add o '" + address + "'") &&
                fixture("config core.repositoryformatversion 1") &&
                fixture("config remote.o.promisor true") && fixture("config extensions.partialclone o"));
  }

  // A program in HOME with the shell text `body`.
  fs::path program(const std::string& name, const std::string& body) {
    const fs::path path = home_ / name;
    put(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string rig_settings_ = text_of(home_ / ".gitconfig");
};

// Every read call below names a secret file outside for git to read: as a file to compare, as the
// contents to blame, as a list of revisions, through /proc/self/root, /proc/self/cwd and links in
// the workspace. None shows a byte of it, and the kernel's refusal names the file.
TEST_F(DispatchGitSecrets, APartialClonesReadCallsReadNoKeyCredentialOrSettingsFileOutside) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  make_partial_clone("http://127.0.0.1:1/x.git");
  const fs::path key = home_ / ".ssh/id_ed25519";
  put(key, "KEY-BYTES\n");
  put(home_ / ".ssh/known_hosts", "KNOWN-HOSTS\n");
  put(home_ / ".git-credentials", "https://u:STORED-TOKEN@example.invalid\n");
  put(home_ / ".config/git/credentials", "https://u:XDG-STORED-TOKEN@example.invalid\n");
  const auto address = [](const std::string& token, const std::string& host) {
    return "[url \"https://u:" + token + "@" + host + "/\"]\n\tinsteadOf = https://" + host + "/\n";
  };
  put(home_ / ".gitconfig",
      rig_settings_ + address("GITCONFIG-TOKEN", "a.invalid") +
          "[include]\n\tpath = ~/.gitconfig-included\n[includeIf \"gitdir:" + work_.string() +
          "/\"]\n\tpath = " + (outside_ / "on-condition.cfg").string() + "\n");
  put(home_ / ".gitconfig-included", address("INCLUDED-TOKEN", "b.invalid"));
  put(outside_ / "on-condition.cfg", address("CONDITION-TOKEN", "c.invalid"));
  put(home_ / ".config/git/config", address("XDG-CONFIG-TOKEN", "d.invalid"));
  fs::create_symlink(key, work_ / "key-link");
  fs::create_directory_symlink(home_ / ".ssh", work_ / "ssh-link");
  fs::create_directories(work_ / "empty");

  const struct {
    fs::path file;
    std::string secret;
  } secrets[] = {
      {key, "KEY-BYTES"},
      {home_ / ".ssh/known_hosts", "KNOWN-HOSTS"},
      {home_ / ".git-credentials", "STORED-TOKEN"},
      {home_ / ".config/git/credentials", "XDG-STORED-TOKEN"},
      {home_ / ".gitconfig", "GITCONFIG-TOKEN"},
      {home_ / ".gitconfig-included", "INCLUDED-TOKEN"},
      {outside_ / "on-condition.cfg", "CONDITION-TOKEN"},
      {home_ / ".config/git/config", "XDG-CONFIG-TOKEN"},
  };
  for (const auto& s : secrets) {
    const std::string file = s.file.string();
    const std::vector<std::vector<std::string>> calls = {
        {"diff", "--no-index", "f.txt", file},
        {"blame", "--contents", file, "f.txt"},
        {"blame", "-S", file, "f.txt"},
        {"blame", "--ignore-revs-file", file, "f.txt"},
        {"diff", "--no-index", "f.txt", "/proc/self/root" + file},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call[0] + " " + call[1] + " " + call[2]);
      const Json out = turn_call(call[0], {call.begin() + 1, call.end()});
      EXPECT_EQ(out.dump().find(s.secret), std::string::npos) << out.dump();
      if (call[1] == "--no-index" && call[3] == file) {
        EXPECT_NE(out.value("refused", "").find(file), std::string::npos) << out.dump();
      }
    }
  }
  // The key reached by links in the workspace and by the process's own folder.
  const std::vector<std::vector<std::string>> linked = {
      {"diff", "--no-index", "f.txt", "ssh-link/id_ed25519"},
      {"diff", "--no-index", "empty", "ssh-link"},
      {"diff", "--no-index", "empty", (home_ / ".ssh").string()},
      {"blame", "--contents", "key-link", "f.txt"},
      {"diff", "--no-index", "f.txt", "/proc/self/cwd/ssh-link/id_ed25519"},
  };
  for (const auto& call : linked) {
    SCOPED_TRACE(call[0] + " " + call.back());
    const Json out = turn_call(call[0], {call.begin() + 1, call.end()});
    EXPECT_EQ(out.dump().find("KEY-BYTES"), std::string::npos) << out.dump();
  }
}

// A read call in a partial clone reaches no remote for a missing object, so hands on no credential
// of the user's, from git's own store or from a helper program of the user's, and the tool says in
// Chinese why git got nothing; the own run of an approved remote call hands the credential to that
// remote.
TEST_F(DispatchGitSecrets, OnlyAnApprovedRemoteCallHandsTheUsersCredentialToTheRemote) {
  if (base::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  auto remote =
      asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  // Login asked for, and a repository that is not there once it is given.
  remote->respond([](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
    if (request.has_header("Authorization"))
      return fakes::ScriptedAnswer().bytes(fakes::http_whole(404, "text/plain", "none"));
    return fakes::ScriptedAnswer().bytes(
        fakes::http_whole(401, "text/plain", "no", {{"WWW-Authenticate", "Basic realm=\"r\""}}));
  });
  const std::string base = remote->base_url().substr(0, remote->base_url().rfind('/'));
  const fs::path helper = program("run-helper",
                                  "echo HELPER-RAN >&2\n"
                                  "[ \"$1\" = get ] && printf 'username=u\\npassword=HELPER-TOKEN\\n'\n"
                                  "exit 0\n");
  const struct {
    std::string name;
    std::string settings;
    std::string credential;
  } cases[] = {
      {"git's own store", "[credential]\n\thelper = store\n", "u:STORED-TOKEN"},
      {"a program of the user's", "[credential]\n\thelper = !" + helper.string() + "\n", "u:HELPER-TOKEN"},
  };
  put(home_ / ".git-credentials", "http://u:STORED-TOKEN@" + base.substr(7) + "\n");
  const auto authorizations = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto requests = remote->requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].has_header("Authorization")) out.push_back(requests[i].header("Authorization"));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(home_ / ".gitconfig", rig_settings_ + c.settings);
    make_partial_clone(base + "/x.git");

    std::size_t seen = remote->requests().size();
    const Json read = turn_call("show", {kMissing});
    EXPECT_EQ(remote->requests().size(), seen) << "a read call reached the remote: " << read.dump();
    EXPECT_EQ(read.dump().find("HELPER-RAN"), std::string::npos) << read.dump();
    EXPECT_EQ(
        read.value("refused", ""),
        "git: 只读的 git 调用（无需批准）不连接网络，也不运行凭据助手：git 要从远端补取缺少的对象，没有取回"
        "（git 的原因：fatal: transport 'http' not allowed）")
        << read.dump();

    seen = remote->requests().size();
    const Json updated = turn_call("remote", {"update", "o"});
    const auto given = authorizations(seen);
    const std::string expected = "Basic " + base::base64_encode(base::as_bytes(c.credential));
    EXPECT_TRUE(std::ranges::find(given, expected) != given.end()) << updated.dump();
    EXPECT_FALSE(updated.contains("refused")) << updated.dump();
  }
}

// TMPDIR in the workspace (as ~/tmp is where the home folder is the workspace): every call runs, and
// git and the programs it starts are told a private folder outside, which the call's end removes;
// the copies of the user's settings lie outside too.
TEST_F(DispatchGitSecrets, ATemporaryFolderInTheWorkspaceGivesWayToAPrivateOneOutside) {
  make_repository();
  fs::create_directories(work_ / "tmp");
  const fs::path ssh = program("run-ssh",
                               "echo \"TMPDIR=$TMPDIR\" >&2\n"
                               "echo \"MODE=$(stat -c %a \"$TMPDIR\")\" >&2\n"
                               "echo \"GLOBAL=$GIT_CONFIG_GLOBAL\" >&2\n"
                               "exit 1\n");
  put(home_ / ".gitconfig", rig_settings_ + "[core]\n\tsshCommand = " + ssh.string() + "\n");
  Env env;
  env.set("TMPDIR", (work_ / "tmp").string());

  const Json status = turn_call("status", {"--porcelain"});
  EXPECT_EQ(status.value("exit_code", -1), 0) << status.dump();
  const Json fetched = turn_call("remote", {"add", "-f", "o", "ssh://example.invalid/x.git"});
  std::map<std::string, std::string> told;
  const std::string stderr_text = fetched.value("stderr", "");
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    const std::string line = stderr_text.substr(at, end - at);
    if (const std::size_t eq = line.find('='); eq != std::string::npos)
      told[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  ASSERT_TRUE(told.contains("TMPDIR") && told.contains("GLOBAL")) << fetched.dump();
  const fs::path temp = told["TMPDIR"];
  const fs::path copies = fs::path(told["GLOBAL"]).parent_path();
  for (const fs::path& folder : {temp, copies}) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::relative(folder, work_).string().starts_with("..")) << folder;
    EXPECT_FALSE(fs::exists(folder)) << folder << " outlived its call";
  }
  EXPECT_EQ(told["MODE"], "700");
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

// The user's own includes, read by git from their copies: a path from the including file's folder,
// one from "~", a condition on the branch and one on the git directory given from the including
// file's folder ("gitdir:./"), which is that of the file itself, not of its copy.
TEST_F(DispatchGitSecrets, TheUsersIncludesAreReadFromTheirCopiesAsGitReadsThem) {
  make_repository();
  const fs::path above = work_.parent_path();  // the including file's folder, outside the workspace
  put(home_ / ".gitconfig", rig_settings_ + "[include]\n\tpath = .gitconfig-name\n\tpath = " +
                                (above / "conditions.cfg").string() + "\n");
  put(home_ / ".gitconfig-name", "[user]\n\tname = Included Name\n");
  put(above / "conditions.cfg", "[includeIf \"gitdir:./" + work_.filename().string() +
                                    "/\"]\n\tpath = email.cfg\n[includeIf \"onbranch:main\"]\n\tpath = "
                                    "~/.gitconfig-branch\n");
  put(above / "email.cfg", "[user]\n\temail = cond@example.invalid\n");
  put(home_ / ".gitconfig-branch", "[core]\n\tabbrev = 12\n");
  EXPECT_EQ(turn_call("commit", {"--allow-empty", "-q", "-m", "two"}).value("exit_code", -1), 0);
  const Json log = turn_call("log", {"-1", "--format=%an %ae %h"});
  const std::string out = log.value("stdout", "");
  EXPECT_TRUE(out.starts_with("Included Name cond@example.invalid ")) << log.dump();
  EXPECT_EQ(out.size(), std::string("Included Name cond@example.invalid ").size() + 12 + 1) << log.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_rig
