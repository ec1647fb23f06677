// The housekeeping that git starts after a commit or a fetch (gc --auto through maintenance run
// --auto) when the repository's settings ask for it: git would run it as a process of its own
// session, out of the call's process group, alive after the call ended and after the application
// ended. Every call runs it inside the call instead: when the answer comes, it is done.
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
// commit, and an approved remote update, answer once the gc has packed the repository into one;
// git never said it went on in the background.
TEST_F(DispatchGitHousekeeping, TheGcACallStartsEndsWithinTheCall) {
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
    EXPECT_EQ(out.value("stderr", "").find("in background"), std::string::npos) << out.dump();
    EXPECT_EQ(packs(), 1u) << "the gc was still running when the call answered";
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
