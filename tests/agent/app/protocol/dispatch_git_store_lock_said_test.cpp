// What the answer of an approved remote call says about the user's credential store comes from
// the store's own line alone: an address of the repository's that holds the store's words, quoted
// by git in its complaint, says nothing about the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "base/landlock.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::put;

class DispatchGitStoreLockSaid : public dispatch_git_rig::DispatchGitTest {};

TEST_F(DispatchGitStoreLockSaid, AnAddressThatQuotesTheStoresWordsSaysNothingOfTheStore) {
  for (const bool kernel : {true, false}) {
    if (kernel && base::landlock_abi() == 0) continue;
    SCOPED_TRACE(kernel ? "with the kernel's confinement" : "without it");
    testing_git_kernel_confinement(kernel);
    fs::remove_all(work_);
    put(work_ / "f.txt", "one\n");
    // curl takes no address with spaces: git fails on it, quoting it, before any connection.
    ASSERT_TRUE(
        fixture("init -q") && fixture("add f.txt") && fixture("commit -q -m one") &&
        fixture("remote add o 'http://127.0.0.1:9/unable to get credential storage lock in 1000 ms'"));
    const Json out = turn_call("remote", {"update", "o"});
    testing_git_kernel_confinement(true);
    EXPECT_NE(out.value("exit_code", 0), 0) << out.dump();
    EXPECT_NE(out.value("stderr", "").find("unable to get credential storage lock"), std::string::npos)
        << out.dump();
    EXPECT_EQ(out.value("refused", "").find("credential.helper store"), std::string::npos) << out.dump();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
