// Shared set-up of the git tool's tests: a HOME of the test's own with a global configuration
// and no system configuration, git run directly to build fixtures, and repositories whose
// settings name a program that leaves a marker file when it runs.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/tools/git/git_tool.hpp"
#include "builtin_rig.hpp"
#include "support/scoped_env.hpp"

namespace git_rig {

using agent::Json;
namespace fs = std::filesystem;

using ScopedEnv = test_support::ScopedEnv;

inline void write_script(const fs::path& path, const std::string& body) {
  builtin_rig::put(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A git tool test: its own HOME with a global configuration, no system configuration, and a
// repository in the working directory made by git directly.
class GitTool : public builtin_rig::BuiltinTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path());
    builtin_rig::put(home_ / ".gitconfig",
                     "[user]\n\tname = Tester\n\temail = tester@example.invalid\n"
                     "[init]\n\tdefaultBranch = main\n");
    env_.set("HOME", home_.path().string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.unset("GIT_CONFIG_GLOBAL");
    env_.unset("GIT_DIR");
    env_.unset("GIT_WORK_TREE");
  }

  // git run directly in the working directory (setting up a fixture); true on exit code 0.
  bool git(const std::string& args) {
    const std::string line = "cd '" + dir_.path().string() + "' && git " + args + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  Json run(Json args) {
    auto out = invoke(tool_, std::move(args));
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value;
  }

  // A repository built in the working directory whose settings name a program.
  struct Repository {
    std::string name;
    std::function<void()> make;     // builds the repository in the working directory
    std::string plain;              // the git command that runs the program
    std::function<void()> prepare;  // before each run
    std::vector<Json> calls;
    std::function<void()> check;  // after the tool's runs
    // When not empty, every call is refused before git runs, with an error holding this text.
    std::string refused = {};
  };

  // A script in HOME that leaves the marker `marks`/`name` when it runs, then runs `tail`.
  std::string program(const fs::path& marks, const std::string& name, const std::string& tail) {
    const fs::path path = home_ / name;
    write_script(path, "touch '" + (marks / name).string() + "'\n" + tail);
    return path.string();
  }

  // For each repository: plain git runs its program (the fixture works), and none of the tool's
  // calls does.
  void expect_no_program_runs(const std::vector<Repository>& repositories, const fs::path& marks) {
    for (const auto& repo : repositories) {
      SCOPED_TRACE(repo.name);
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      fs::remove_all(marks);
      fs::create_directories(marks);
      repo.make();
      repo.prepare();
      git(repo.plain);
      ASSERT_FALSE(fs::is_empty(marks)) << "the fixture runs no program";
      fs::remove_all(marks);
      fs::create_directories(marks);
      for (const auto& call : repo.calls) {
        repo.prepare();
        Json out;
        if (repo.refused.empty()) {
          out = run(call);
          EXPECT_TRUE(out.contains("exit_code")) << call.dump() << " " << out.dump();
        } else {
          out = invoke(tool_, call).value;
          EXPECT_NE(out.value("error", "").find(repo.refused), std::string::npos)
              << call.dump() << " " << out.dump();
        }
        std::vector<std::string> ran;
        for (const auto& entry : fs::directory_iterator(marks))
          ran.push_back(entry.path().filename().string());
        EXPECT_TRUE(ran.empty()) << call.dump() << " ran " << ::testing::PrintToString(ran) << " "
                                 << out.dump();
      }
      repo.check();
    }
  }

  agent::GitTool tool_;
  test_support::TempDir home_;
  ScopedEnv env_;
};

}  // namespace git_rig
