// Which forms of a call git lets run the repository's hook whatever it is told: the remote forms
// that delete or rename refs, as git's option parser reads their options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/git/git_hooks.hpp"

namespace git_hooks_forms_test {

TEST(GitHooksForms, TheRemoteFormsThatDeleteOrRenameRefsRunTheHook) {
  const struct {
    const char* subcommand;
    std::vector<std::string> args;
    bool runs;
  } rows[] = {
      {"remote", {"rename", "o", "p"}, true},
      {"remote", {"-v", "rename", "o", "p"}, true},
      {"remote", {"remove", "o"}, true},
      {"remote", {"rm", "o"}, true},
      {"remote", {"set-head", "o", "-d"}, true},
      {"remote", {"set-head", "-ad", "o"}, true},
      {"remote", {"set-head", "--del", "o"}, true},
      {"remote", {"set-head", "o", "--delete"}, true},
      {"remote", {"set-head", "o", "-a"}, false},
      {"remote", {"set-head", "o", "main"}, false},
      {"remote", {"set-head", "o", "--", "-d"}, false},
      {"remote", {"prune", "o"}, true},
      {"remote", {"prune", "-n", "o"}, false},
      {"remote", {"prune", "--dry-run", "o"}, false},
      {"remote", {"prune", "--dry", "o"}, false},
      {"remote", {"prune", "-n", "--no-dry-run", "o"}, true},
      {"remote", {"prune", "--", "-n"}, true},
      // After --end-of-options git reads "-n" as a remote's name: it prunes o, then fails on "-n".
      {"remote", {"prune", "--end-of-options", "o", "-n"}, true},
      {"remote", {"prune", "--end-of-options", "o", "--dry-run"}, true},
      {"remote", {"set-head", "o", "--end-of-options", "-d"}, false},
      {"remote", {"update", "--prune"}, false},
      {"remote", {"add", "o", "https://host/x.git"}, false},
      {"remote", {"set-url", "o", "https://host/x.git"}, false},
      {"remote", {"-v"}, false},
      {"remote", {}, false},
      {"branch", {"-d", "b"}, false},
      {"branch", {"-m", "a", "b"}, false},
      {"commit", {"-m", "x"}, false},
  };
  for (const auto& row : rows) {
    std::string line = row.subcommand;
    for (const auto& arg : row.args) line += " " + arg;
    const auto hooks = agent::git_hooks_run_anyway(row.subcommand, row.args);
    EXPECT_EQ(!hooks.empty(), row.runs) << line;
    if (row.runs && !hooks.empty()) {
      EXPECT_EQ(hooks.front(), "reference-transaction") << line;
    }
  }
}

}  // namespace git_hooks_forms_test
