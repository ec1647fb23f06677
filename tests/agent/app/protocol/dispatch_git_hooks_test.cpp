// The repository's hooks through a turn of the built application: git runs
// `.git/hooks/reference-transaction` in the `remote` forms that delete or rename refs although
// every run names /dev/null for its hooks folder. While the repository holds that hook, those
// forms are refused before the card, the hook named; every other form runs with every hook
// present and runs none. Both with the kernel's confinement and without it (where nothing but the
// check keeps the hook from running).
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Every hook git knows.
constexpr const char* kEveryHook[] = {"applypatch-msg",
                                      "pre-applypatch",
                                      "post-applypatch",
                                      "pre-commit",
                                      "pre-merge-commit",
                                      "prepare-commit-msg",
                                      "commit-msg",
                                      "post-commit",
                                      "pre-rebase",
                                      "post-checkout",
                                      "post-merge",
                                      "pre-push",
                                      "pre-receive",
                                      "update",
                                      "proc-receive",
                                      "post-receive",
                                      "post-update",
                                      "reference-transaction",
                                      "push-to-checkout",
                                      "pre-auto-gc",
                                      "post-rewrite",
                                      "sendemail-validate",
                                      "fsmonitor-watchman",
                                      "p4-changelist",
                                      "p4-prepare-changelist",
                                      "p4-post-changelist",
                                      "p4-pre-submit",
                                      "post-index-change"};

// The refusal of a `remote` form that would run the repository's reference-transaction hook at
// `hook`.
std::string hook_refused(const std::string& hook, const std::string& subcommand) {
  return "git: 仓库有钩子 " + hook + "，git 的 remote " + subcommand +
         " 不理会为每次调用指定的钩子目录，会运行这个钩子（reference-transaction）；仓库里的程序不能经由 git "
         "调用运行，已拒绝执行。要做这一操作，请先移走这个钩子";
}

// The kernel's confinement of the tool's git processes switched off for a scope, or left on.
class Confinement {
 public:
  explicit Confinement(bool on) { testing_git_kernel_confinement(on); }
  ~Confinement() { testing_git_kernel_confinement(true); }
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
};

class DispatchGitHooks : public dispatch_git_rig::DispatchGitTest {
 protected:
  // A repository with f.txt committed, a branch b2, a stash, a remote o (the repository up/ in the
  // workspace, fetched, with a branch of it that up/ no longer has) and a second remote q; with
  // every hook git knows as a program that writes its name into the marker file.
  void make_repository() {
    fs::remove_all(work_);
    fs::remove(ran_);
    fs::create_directories(work_ / "up");
    const fs::path up = work_ / "up";
    put(up / "u.txt", "u\n");
    const std::string in_up = "-C '" + up.string() + "' ";
    ASSERT_TRUE(fixture("init -q up") && fixture(in_up + "add u.txt") && fixture(in_up + "commit -q -m u") &&
                fixture(in_up + "branch other"));
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add f.txt") && fixture("commit -q -m one") &&
                fixture("branch b2") && fixture("remote add o '" + up.string() + "'") &&
                fixture("fetch -q o") && fixture("update-ref refs/remotes/o/gone HEAD") &&
                fixture("remote add q '" + up.string() + "'"));
    put(work_ / ".git/info/exclude", "up/\n");
    put(work_ / "f.txt", "two\n");
    ASSERT_TRUE(fixture("stash -q"));
    for (const char* hook : kEveryHook) {
      const fs::path path = work_ / ".git/hooks" / hook;
      put(path, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran_.string() + "'\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
  }

  // The hooks that ran since the repository was made.
  std::string hooks_ran() const { return fs::exists(ran_) ? text_of(ran_) : std::string(); }

  fs::path ran_ = home_ / "hooks-ran";
};

// The forms that run the hook whatever git is told: plain git run as the tool runs it shows each
// running it; the tool refuses each before the card, naming the hook, and git changes nothing.
TEST_F(DispatchGitHooks, FormsThatRunTheRepositorysHookAnywayAreRefusedBeforeTheCard) {
  const std::vector<std::vector<std::string>> forms = {
      {"rename", "o", "p"},
      {"rename", "--no-progress", "o", "p"},
      {"remove", "o"},
      {"rm", "o"},
      {"set-head", "o", "-d"},
      {"set-head", "o", "--delete"},
      {"set-head", "--del", "o"},
      {"prune", "o"},
      {"prune", "-n", "--no-dry-run", "o"},
  };
  for (const bool kernel : {true, false}) {
    if (kernel && base::landlock_abi() == 0) continue;
    SCOPED_TRACE(kernel ? "with the kernel's confinement" : "without it");
    Confinement confinement(kernel);
    for (const auto& form : forms) {
      SCOPED_TRACE("remote " + form[0] + " " + form[1]);
      std::string line = "remote";
      for (const auto& arg : form) line += " '" + arg + "'";
      make_repository();
      ASSERT_TRUE(as_the_tool(line));
      EXPECT_NE(hooks_ran().find("reference-transaction"), std::string::npos) << "plain git ran no hook";

      make_repository();
      const auto refs = dispatch_git_rig::snapshot(work_ / ".git/refs");
      const std::string settings = text_of(work_ / ".git/config");
      const Json out = turn_call("remote", form);
      EXPECT_FALSE(last_carded_) << "the call was put to the user";
      const std::string hook = (work_ / ".git/hooks/reference-transaction").string();
      EXPECT_EQ(out.value("error", ""), hook_refused(hook, form[0])) << out.dump();
      EXPECT_EQ(hooks_ran(), "");
      EXPECT_EQ(dispatch_git_rig::snapshot(work_ / ".git/refs"), refs);
      EXPECT_EQ(text_of(work_ / ".git/config"), settings);
    }
  }
}

// Spellings that the check once read otherwise than git: "--end-of-options" makes every word after
// it a name, so that `prune --end-of-options o -n` prunes o (running the hook) before it fails on
// "-n"; and a link at the hook's name, which leads to a file the work tree does not hold yet (a
// checkout of the repository's own commit writes it there with its mode, which no check of the
// git directory sees): each refused before the card, the hook named, with the kernel's confinement
// and without it.
TEST_F(DispatchGitHooks, SpellingsAndLinksThatLeadGitToTheHookAreRefusedToo) {
  const fs::path hook = work_ / ".git/hooks/reference-transaction";
  const fs::path program = work_ / "tools/rt.sh";
  const struct {
    std::string name;
    std::vector<std::string> form;
    bool link;
  } cases[] = {
      {"--end-of-options", {"prune", "--end-of-options", "o", "-n"}, false},
      {"a link to a program the work tree does not hold yet", {"rename", "o", "p"}, true},
  };
  for (const bool kernel : {true, false}) {
    if (kernel && base::landlock_abi() == 0) continue;
    SCOPED_TRACE(kernel ? "with the kernel's confinement" : "without it");
    Confinement confinement(kernel);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto prepare = [&] {
        make_repository();
        if (!c.link) return;
        fs::remove(hook);
        fs::create_symlink("../../tools/rt.sh", hook);
      };
      prepare();
      std::string line = "remote";
      for (const auto& arg : c.form) line += " '" + arg + "'";
      if (c.link) {
        // Once the file is there as a program, git runs it through the link.
        put(program, "#!/bin/sh\necho reference-transaction >> '" + ran_.string() + "'\n");
        ::chmod(program.c_str(), 0755);
      }
      as_the_tool(line);
      EXPECT_NE(hooks_ran().find("reference-transaction"), std::string::npos) << "plain git ran no hook";

      prepare();
      const auto refs = dispatch_git_rig::snapshot(work_ / ".git/refs");
      const Json out = turn_call("remote", c.form);
      EXPECT_FALSE(last_carded_) << "the call was put to the user";
      EXPECT_EQ(out.value("error", ""), hook_refused(hook.string(), c.form[0])) << out.dump();
      EXPECT_EQ(hooks_ran(), "");
      EXPECT_EQ(dispatch_git_rig::snapshot(work_ / ".git/refs"), refs);
    }
  }
}

// Every other form of the sixteen subcommands, with every hook present, runs and runs none, where
// the kernel does not keep git from a program of the workspace: neither does the forms' check.
TEST_F(DispatchGitHooks, EveryOtherFormRunsNoHookOfTheRepository) {
  Confinement confinement(false);
  const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
      {"status", {}},
      {"diff", {}},
      {"log", {"-1"}},
      {"show", {}},
      {"ls-files", {}},
      {"rev-parse", {"HEAD"}},
      {"blame", {"f.txt"}},
      {"add", {"f.txt"}},
      {"commit", {"--allow-empty", "-m", "two"}},
      {"commit", {"--amend", "-m", "again"}},
      {"checkout", {"b2"}},
      {"checkout", {"-b", "nb"}},
      {"checkout", {"--track", "o/other"}},
      {"restore", {"--staged", "f.txt"}},
      {"switch", {"-c", "nb2"}},
      {"switch", {"--detach", "HEAD"}},
      {"stash", {"list"}},
      {"stash", {"show"}},
      {"stash", {"pop"}},
      {"stash", {"apply"}},
      {"stash", {"drop"}},
      {"stash", {"clear"}},
      {"stash", {"branch", "sb"}},
      {"stash", {"create"}},
      {"init", {}},
      {"init", {"sub"}},
      {"branch", {"nb3"}},
      {"branch", {"-d", "b2"}},
      {"branch", {"-D", "b2"}},
      {"branch", {"-m", "b2", "b3"}},
      {"branch", {"-c", "b2", "b4"}},
      {"branch", {"-f", "b2", "HEAD"}},
      {"branch", {"--set-upstream-to=o/main"}},
      {"branch", {"-r", "-d", "o/main"}},
      {"remote", {"-v"}},
      {"remote", {"add", "p", (work_ / "up").string()}},
      {"remote", {"add", "-f", "p", (work_ / "up").string()}},
      {"remote", {"set-url", "o", (work_ / "up").string()}},
      {"remote", {"set-head", "o", "other"}},
      {"remote", {"set-head", "o", "-a"}},
      {"remote", {"set-branches", "--add", "o", "other"}},
      {"remote", {"get-url", "o"}},
      {"remote", {"show", "o"}},
      {"remote", {"prune", "-n", "o"}},
      {"remote", {"prune", "--dry-run", "o"}},
      {"remote", {"update", "--prune"}},
      {"remote", {"update", "o"}},
  };
  for (const auto& [subcommand, args] : forms) {
    std::string line = subcommand;
    for (const auto& arg : args) line += " " + arg;
    SCOPED_TRACE(line);
    make_repository();
    const Json out = turn_call(subcommand, args);
    EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
    EXPECT_EQ(hooks_ran(), "");
  }
}

// Where git would not run it (missing, or a file this user may not execute), the form runs.
TEST_F(DispatchGitHooks, AHookGitWouldNotRunLetsTheFormRun) {
  Confinement confinement(false);
  const fs::path hook = work_ / ".git/hooks/reference-transaction";
  const struct {
    std::string name;
    void (*change)(const fs::path&);
  } cases[] = {
      {"missing", [](const fs::path& path) { fs::remove(path); }},
      {"not executable", [](const fs::path& path) { ::chmod(path.c_str(), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_repository();
    c.change(hook);
    put(work_ / ".git/hooks/reference-transaction.sample", "#!/bin/sh\n");
    ::chmod((work_ / ".git/hooks/reference-transaction.sample").c_str(), 0755);
    const Json out = turn_call("remote", {"rename", "o", "p"});
    EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
    EXPECT_TRUE(last_carded_);
    EXPECT_TRUE(fs::exists(work_ / ".git/refs/remotes/p/gone"));
    EXPECT_EQ(hooks_ran(), "");
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
