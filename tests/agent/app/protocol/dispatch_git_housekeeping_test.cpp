// The housekeeping that git starts after a commit or a fetch (gc --auto through maintenance run
// --auto) when the repository's settings ask for it: git would run it as a process of its own
// session, out of the call's process group, alive after the call ended and after the application
// ended (or, kept in the foreground, inside the call and past its time-out). No call starts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;

class DispatchGitHousekeeping : public dispatch_git_rig::DispatchGitTest {
 protected:
  // The packs of the repository.
  std::size_t packs() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(work_ / ".git/objects/pack"))
      if (entry.path().extension() == ".pack") ++count;
    return count;
  }
};

// A repository of two packs whose plain settings make any more than one pack call for a gc: a
// commit, and an approved remote update, run and start no gc (git says it packs in the background
// when it does), and the repository keeps its two packs and holds no gc.pid of a gc at work.
TEST_F(DispatchGitHousekeeping, NoCallStartsGitsHousekeeping) {
  const struct {
    std::string subcommand;
    std::vector<std::string> args;
  } cases[] = {
      {"commit", {"--allow-empty", "-m", "two"}},
      {"remote", {"update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand);
    fs::remove_all(work_);
    const fs::path up = work_ / "up";
    put(up / "u.txt", "u\n");
    put(work_ / "f.txt", "one\n");
    const std::string in_up = "-C '" + up.string() + "' ";
    ASSERT_TRUE(fixture("init -q up") && fixture(in_up + "add u.txt") && fixture(in_up + "commit -q -m u") &&
                fixture("init -q") && fixture("add f.txt") && fixture("commit -q -m one") &&
                fixture("repack -q") && fixture("commit -q --allow-empty -m more") && fixture("repack -q") &&
                fixture("remote add o '" + up.string() + "'") && fixture("config gc.autoPackLimit 1"));
    put(work_ / ".git/info/exclude", "up/\n");
    ASSERT_EQ(packs(), 2u);

    const Json out = turn_call(c.subcommand, c.args);
    EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
    EXPECT_EQ(out.value("stderr", "").find("Auto packing"), std::string::npos) << out.dump();
    EXPECT_EQ(packs(), 2u);
    EXPECT_FALSE(fs::exists(work_ / ".git/gc.pid"));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
