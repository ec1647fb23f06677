#include "agent/tools/run_tests_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "builtin_rig.hpp"

namespace run_tests_tool_test {

using agent::Json;
namespace fs = std::filesystem;

// Stand-in cargo, go, npm and pytest first on PATH that print their name, arguments, working
// directory and environment; and model and gateway keys planted in this process's environment.
class RunTests : public builtin_rig::BuiltinTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    for (const char* name : {"cargo", "go", "npm", "pytest"}) {
      const fs::path script = bin_ / name;
      builtin_rig::put(script, std::string("#!/bin/sh\necho \"prog=") + name +
                                   "\"\necho \"args=$*\"\necho \"cwd=$(pwd)\"\nenv\n");
      ::chmod(script.c_str(), 0755);
    }
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    ::setenv("ZEL_AI_API_KEY", "sk-planted-model", 1);
    ::setenv("VX_LLM_KEY_ABCDEF12", "sk-planted-upstream", 1);
    ::setenv("TV_VISIBLE_MARK", "seen", 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZEL_AI_API_KEY");
    ::unsetenv("VX_LLM_KEY_ABCDEF12");
    ::unsetenv("TV_VISIBLE_MARK");
  }

  // A fresh working directory holding the entries; a name ending in "/" is a directory.
  agent::ToolContext workspace(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path root = dir_ / name;
    fs::create_directories(root);
    for (const auto& entry : entries) {
      if (entry.ends_with("/")) {
        fs::create_directories(root / entry);
      } else {
        builtin_rig::put(root / entry, "x\n");
      }
    }
    agent::ToolContext ctx;
    ctx.roots = {root};
    return ctx;
  }

  agent::RunTestsTool tool_;
  test_support::TempDir bin_;
  std::string old_path_;
};

TEST_F(RunTests, DetectsTheFrameworkFromEntriesOfTheWorkRoot) {
  struct Case {
    std::vector<std::string> entries;
    std::string framework;  // "" when nothing is recognised
    std::string command;
  };
  const std::vector<Case> cases = {
      {{"Cargo.toml", "package.json"}, "cargo", "cargo test"},
      {{"go.mod", "pyproject.toml"}, "go", "go test ./..."},
      {{"package.json/"}, "npm", "npm test --silent"},
      {{"pyproject.toml"}, "pytest", "pytest -q"},
      {{"pytest.ini"}, "pytest", "pytest -q"},
      {{"setup.cfg"}, "pytest", "pytest -q"},
      {{"tests/"}, "pytest", "pytest -q"},
      {{"tests"}, "", ""},
      {{"sub/", "sub/Cargo.toml"}, "", ""},
      {{}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto ctx = workspace("w" + std::to_string(n++), c.entries);
    auto out = invoke(tool_, Json::object(), ctx);
    if (c.framework.empty()) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value,
                (Json{{"error",
                       "run_tests: 未识别测试框架（无 Cargo.toml/package.json/pyproject/go.mod/tests）；"
                       "可用 command 显式指定"}}))
          << ::testing::PrintToString(c.entries);
      continue;
    }
    ASSERT_TRUE(out.ok) << out.value.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"framework", "command", "result"}));
    EXPECT_EQ(out.value["framework"], c.framework);
    EXPECT_EQ(out.value["command"], c.command);
    const Json& result = out.value["result"];
    EXPECT_EQ(result["exit_code"], 0) << result.dump();
    const std::string printed = result["stdout"].get<std::string>();
    const std::string program = c.command.substr(0, c.command.find(' '));
    const std::string args = c.command.substr(c.command.find(' ') + 1);
    EXPECT_TRUE(
        printed.starts_with("prog=" + program + "\nargs=" + args + "\ncwd=" + ctx.roots[0].string() + "\n"))
        << printed;
    // The child's environment keeps ordinary variables and loses the keys.
    EXPECT_NE(printed.find("TV_VISIBLE_MARK=seen"), std::string::npos);
    EXPECT_EQ(printed.find("sk-planted"), std::string::npos) << printed;
  }
}

TEST_F(RunTests, ACommandRunsThroughTheShell) {
  auto ctx = workspace("custom", {"Cargo.toml"});
  const std::string command = "echo \"$((1 + 2))\"; pwd; env | grep -c sk-planted";
  auto out = invoke(tool_, Json{{"command", command}}, ctx);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["framework"], "custom");
  EXPECT_EQ(out.value["command"], command);
  EXPECT_EQ(out.value["result"]["stdout"], "3\n" + ctx.roots[0].string() + "\n0\n");
  EXPECT_EQ(out.value["result"]["exit_code"], 1);  // grep found nothing

  // An empty command is a custom run too; a command that is not a text is ignored.
  auto empty = invoke(tool_, Json{{"command", ""}}, ctx);
  EXPECT_EQ(empty.value["framework"], "custom");
  EXPECT_EQ(empty.value["command"], "");
  EXPECT_EQ(empty.value["result"]["exit_code"], 0);
  for (const Json& args : {Json{{"command", nullptr}}, Json{{"command", 5}}, Json::array({"x"})})
    EXPECT_EQ(invoke(tool_, args, ctx).value["framework"], "cargo") << args.dump();

  auto big = invoke(tool_, Json{{"command", "head -c 70000 /dev/zero | tr '\\0' a"}}, ctx);
  EXPECT_EQ(big.value["result"]["truncated"], true);
  EXPECT_EQ(big.value["result"]["stdout"].get<std::string>().size(), 65536u);

  auto slow = invoke(tool_, Json{{"command", "sleep 2"}, {"timeout_ms", 0}}, ctx);
  EXPECT_EQ(slow.value["result"]["timed_out"], true);
  EXPECT_EQ(slow.value["result"]["note"], "超时（1ms）已终止");

  // A working directory that does not exist: the shell fails to start there.
  agent::ToolContext gone;
  gone.roots = {dir_ / "missing"};
  auto failed = invoke(tool_, Json{{"command", "true"}}, gone);
  EXPECT_TRUE(failed.ok);
  EXPECT_EQ(failed.value["result"]["ok"], false);
  EXPECT_TRUE(failed.value["result"]["error"].get<std::string>().starts_with("启动 ")) << failed.value.dump();
}

TEST_F(RunTests, AMissingProgramIsAResultNotAnError) {
  ::setenv("PATH", bin_.path().string().c_str(), 1);
  fs::remove(bin_ / "go");
  auto out = invoke(tool_, Json::object(), workspace("nogo", {"go.mod"}));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["result"], (Json{{"ok", false}, {"error", "启动 go 失败: program not found"}}));
}

}  // namespace run_tests_tool_test
