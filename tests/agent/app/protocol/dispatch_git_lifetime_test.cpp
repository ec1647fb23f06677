// A git call of the built application that is killed with SIGKILL (a child program of the test
// runs the application): git's processes end with it, its transport to the remote (a grandchild of
// the application) included, and the private folders the call left, a copy of the user's settings
// with a token in an address among them, go at the application's next start.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "base/process.hpp"
#include "support/scoped_env.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::text_of;

constexpr const char* kRemoteVar = "TV_GIT_LIFETIME_REMOTE";
constexpr const char* kTempVar = "TV_GIT_LIFETIME_TMP";

// The pids of this user's processes whose command line holds `text`.
std::vector<int> processes_naming(const std::string& text) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = text_of(entry.path() / "cmdline");
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The folders below `dir` whose names begin with `prefix`.
std::vector<fs::path> folders_named(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

class DispatchGitLifetime : public dispatch_git_rig::DispatchGitTest {};

TEST_F(DispatchGitLifetime, AKilledApplicationsGitProcessesEndWithItAndItsFoldersGoAtTheNextStart) {
  auto remote =
      asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  remote->respond([](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
    return fakes::ScriptedAnswer().hang();
  });
  const std::string base = remote->base_url().substr(0, remote->base_url().rfind('/'));
  const fs::path temp = rig_.dir.path() / "app-tmp";
  fs::create_directories(temp);

  base::SpawnOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=DispatchGitLifetimeChild.AnApprovedRemoteCallThatWaitsOnTheRemote"};
  options.env = {{kRemoteVar, base + "/x.git"}, {kTempVar, temp.string()}};
  auto app = base::ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error().message;

  // git's transport has reached the remote and waits on it.
  ASSERT_TRUE(DispatchRig::until(
      [&] { return !remote->requests().empty() || app->try_wait().value_or(std::nullopt); }));
  ASSERT_FALSE(remote->requests().empty()) << "the application ended before git reached the remote";
  const std::vector<int> transports = processes_naming(base + "/x.git");
  ASSERT_FALSE(transports.empty());
  std::vector<int> watched;
  for (const int pid : transports) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) watched.push_back(fd);
  }
  ASSERT_FALSE(watched.empty());
  const auto left = folders_named(temp, "tilvaron-git-");
  ASSERT_EQ(left.size(), 2u);  // the copies of the user's settings, git's temporary folder

  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  EXPECT_EQ(app->wait().value(), (base::ExitStatus{0, SIGKILL}));
  // Each of git's processes ends (its pidfd reads ready; the bound only guards a hang), and the
  // remote sees its client leave.
  for (const int fd : watched) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << "a git process outlived the application";
    ::close(fd);
  }
  EXPECT_TRUE(remote->wait_for_clients_left(1, std::chrono::seconds(20)));
  for (const auto& folder : left) EXPECT_TRUE(fs::exists(folder)) << folder;

  // The next start sweeps what the killed run left.
  test_support::ScopedEnv env;
  env.set("TMPDIR", temp.string());
  DispatchRig next;
  EXPECT_TRUE(folders_named(temp, "tilvaron-git-").empty());
  remote->stop();
}

// The application's side of the test above, in a child program; skipped unless it started it.
class DispatchGitLifetimeChild : public dispatch_git_rig::DispatchGitTest {};

TEST_F(DispatchGitLifetimeChild, AnApprovedRemoteCallThatWaitsOnTheRemote) {
  const char* remote = std::getenv(kRemoteVar);
  const char* temp = std::getenv(kTempVar);
  if (remote == nullptr || temp == nullptr) GTEST_SKIP() << "run by DispatchGitLifetime";
  test_support::ScopedEnv env;
  env.set("TMPDIR", temp);
  // A token in the user's own settings, as an address rewritten.
  put(home_ / ".gitconfig", text_of(home_ / ".gitconfig") +
                                "[url \"https://u:SETTINGS-TOKEN@example.invalid/\"]\n\tinsteadOf = "
                                "https://example.invalid/\n");
  fs::create_directories(work_);
  put(work_ / "f.txt", "one\n");
  ASSERT_TRUE(fixture("init -q") && fixture("add f.txt") && fixture("commit -q -m one") &&
              fixture("remote add o '" + std::string(remote) + "'"));
  turn_call("remote", {"update", "o"});  // the test ends this program while git waits
}

}  // namespace
}  // namespace agent::app::dispatch_rig
