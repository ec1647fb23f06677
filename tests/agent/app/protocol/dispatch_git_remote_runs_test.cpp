// Approved remote calls through a turn of the built application: the user's own credential store,
// which the kernel's confinement keeps from making its lock file beside the file it keeps, is said
// to have left its entry as it was; a repository's plain settings of fetch, rerere, maintenance
// and gc (what `git maintenance register` writes among them) let the call run, a program among
// them does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "base/landlock.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;
using dispatch_git_rig::text_of;

class DispatchGitRemoteRuns : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository with f.txt committed and the remote o at `address`.
  void make_repository(const std::string& address) {
    fs::remove_all(work_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add f.txt") && fixture("commit -q -m one") &&
                fixture("remote add o '" + address + "'"));
  }

  std::string rig_settings_ = text_of(home_ / ".gitconfig");
};

// The remote refuses the stored credential. Under the kernel's confinement git's store cannot take
// its lock to erase the entry: the answer says the entry was left as it was, and it is. Without
// the confinement the store erases it, and nothing is said.
TEST_F(DispatchGitRemoteRuns, TheUsersCredentialStoreThatCannotTakeItsLockIsSaidToHaveLeftTheEntry) {
  auto remote =
      asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  remote->respond([](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
    return fakes::ScriptedAnswer().bytes(
        fakes::http_whole(401, "text/plain", "no", {{"WWW-Authenticate", "Basic realm=\"r\""}}));
  });
  const std::string base = remote->base_url().substr(0, remote->base_url().rfind('/'));
  const std::string entry = "http://u:STORED-TOKEN@" + base.substr(7) + "\n";
  put(home_ / ".gitconfig", rig_settings_ + "[credential]\n\thelper = store\n");
  for (const bool kernel : {true, false}) {
    if (kernel && base::landlock_abi() == 0) continue;
    SCOPED_TRACE(kernel ? "with the kernel's confinement" : "without it");
    testing_git_kernel_confinement(kernel);
    put(home_ / ".git-credentials", entry);
    make_repository(base + "/x.git");
    const Json out = turn_call("remote", {"update", "o"});
    testing_git_kernel_confinement(true);
    EXPECT_TRUE(last_carded_);
    EXPECT_NE(out.value("exit_code", 0), 0) << out.dump();
    const std::string said = out.value("refused", "");
    if (kernel) {
      EXPECT_TRUE(said.starts_with(
          "git: 用户的凭据助手（credential.helper store）未能取得凭据文件的锁（git "
          "的进程只能写入工作区与这次调用的临时目录，不能在凭据文件旁建立锁文件），已存的凭据条目保持原样："
          "这次没有按远端的答复删除或更新它，也没有存入新的凭据（git 的原因：fatal: unable to get "
          "credential storage lock in 1000 ms: Permission denied）"))
          << out.dump();
      EXPECT_EQ(text_of(home_ / ".git-credentials"), entry);
    } else {
      EXPECT_EQ(said, "") << out.dump();
      EXPECT_EQ(text_of(home_ / ".git-credentials"), "");
    }
  }
}

// What `git maintenance register` writes, with fetch.prune, fetch.pruneTags, rerere.enabled, gc
// values and core.editor: an approved remote call runs. gc.recentObjectsHook names a program: the
// call is refused before the card, the key named.
TEST_F(DispatchGitRemoteRuns, ARepositorysPlainMaintenanceSettingsLetARemoteCallRun) {
  make_repository((work_ / "up").string());
  fs::create_directories(work_ / "up");
  ASSERT_TRUE(fixture("init -q up") && fixture("-C up commit -q --allow-empty -m u"));
  put(work_ / ".git/info/exclude", "up/\n");
  ASSERT_TRUE(fixture("maintenance register"));
  ASSERT_NE(text_of(work_ / ".git/config").find("strategy = incremental"), std::string::npos);
  for (const char* setting : {"fetch.prune true", "fetch.pruneTags true", "rerere.enabled true", "gc.auto 0",
                              "gc.reflogExpire 90.days", "gc.refs/stash.reflogExpire never", "core.editor vi",
                              "maintenance.gc.enabled true"})
    ASSERT_TRUE(fixture(std::string("config ") + setting)) << setting;
  const Json out = turn_call("remote", {"update", "o"});
  EXPECT_TRUE(last_carded_);
  EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
  EXPECT_TRUE(fs::exists(work_ / ".git/refs/remotes/o/main")) << out.dump();

  ASSERT_TRUE(fixture("config gc.recentObjectsHook " + marker_program("hook-ran")));
  const Json refused = turn_call("remote", {"update", "o"});
  EXPECT_FALSE(last_carded_);
  EXPECT_NE(refused.value("error", "").find("gc.recentobjectshook"), std::string::npos) << refused.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_rig
