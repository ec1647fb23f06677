/*
 * Checks how a shell is chosen, how a command becomes an argument list, and what the shell tool
 * declares and answers. Detection runs from a table with a fake environment and file set, so its
 * results do not depend on the shells installed on the machine. The command-line checks only build
 * argument lists, while the tool tests start a real command in a temporary directory.
 */
#include "agent/tools/shell.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/tools_rig.hpp"
#include "base/utf8.hpp"

namespace shell_test {

using agent::Json;
using agent::Shell;
using agent::ShellKind;

struct DetectCase {
  std::string name;
  // Must be set in a row with `warns` true, since the expected warning is built by dereferencing
  // it.
  std::optional<std::string> override_value;
  std::string path;
  // The only paths the fake file check reports as existing. Rows with a bare name leave it empty,
  // which shows that such a name is accepted without a lookup.
  std::set<std::string> files;
  Shell expected;
  bool warns = false;
};

TEST(ShellDetect, Table) {
  // In "bin::./x:/c" the pieces "bin", "" and "./x" are skipped even though two of them hold a
  // bash, so /c/sh wins. With nothing found the answer is /bin/sh, although the file set is empty.
  const std::vector<DetectCase> cases = {
      {"bare bash with blanks", "  bash\t", "", {}, {"bash", ShellKind::Sh}},
      {"path of an existing PWSH.EXE",
       "/opt/ps/PWSH.EXE",
       "",
       {"/opt/ps/PWSH.EXE"},
       {"/opt/ps/PWSH.EXE", ShellKind::PowerShell}},
      {"path naming no file",
       "/opt/ps/pwsh",
       "/usr/bin",
       {"/usr/bin/bash"},
       {"/usr/bin/bash", ShellKind::Sh},
       true},
      {"zsh is refused", "zsh", "/bin", {"/bin/sh"}, {"/bin/sh", ShellKind::Sh}, true},
      {"cmd by name", "cmd", "", {}, {"cmd", ShellKind::Cmd}},
      {"blank override is ignored silently",
       "   ",
       "/usr/bin",
       {"/usr/bin/bash"},
       {"/usr/bin/bash", ShellKind::Sh}},
      {"bash in any directory before sh",
       std::nullopt,
       "/a:/b",
       {"/a/sh", "/b/bash"},
       {"/b/bash", ShellKind::Sh}},
      {"relative and empty pieces are not searched",
       std::nullopt,
       "bin::./x:/c",
       {"bin/bash", "./x/bash", "/c/sh"},
       {"/c/sh", ShellKind::Sh}},
      {"pieces kept unchanged", std::nullopt, "/d/", {"/d/bash"}, {"/d/bash", ShellKind::Sh}},
      {"nothing found", std::nullopt, "/none", {}, {"/bin/sh", ShellKind::Sh}},
  };
  for (const auto& c : cases) {
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "ZEL_AGENT_SHELL") return c.override_value;
      return std::nullopt;
    };
    const auto is_file = [&](const std::string& p) { return c.files.contains(p); };
    // Fresh for each row, so an empty string afterwards means that row wrote no warning.
    std::string warning;
    EXPECT_EQ(agent::shell_detect(env, c.path, is_file, &warning), c.expected) << c.name;
    if (c.warns) {
      EXPECT_EQ(warning,
                "[proc] ZEL_AGENT_SHELL=" + std::string(base::trim_unicode_space(*c.override_value)) +
                    " 无效或不存在，已忽略（合法：sh/bash/pwsh/powershell/cmd 短名或其 .exe 路径）")
          << c.name;
    } else {
      EXPECT_EQ(warning, "") << c.name;
    }
  }
}

TEST(ShellCommandLine, PerKind) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*agent::shell_command_line({"/bin/bash", ShellKind::Sh}, "echo hi"),
            (V{"/bin/bash", "-c", "echo hi"}));
  const auto ps = *agent::shell_command_line({"pwsh", ShellKind::PowerShell}, "ls");
  ASSERT_EQ(ps.size(), 5u);
  // 71 bytes of fixed prelude, one line feed, then the 2 bytes of "ls": changing the prelude's
  // length means changing 71.
  EXPECT_EQ(ps[4].size(), 71u + 1 + 2);
  EXPECT_TRUE(ps[4].ends_with("catch {}\nls"));
  EXPECT_EQ(*agent::shell_command_line({"cmd", ShellKind::Cmd}, "dir\n"), (V{"cmd", "/C", "dir\n"}));
  EXPECT_EQ(*agent::shell_command_line({"cmd", ShellKind::Cmd}, ""), (V{"cmd", "/C", ""}));
  // Only a line feed inside the command is refused; the trailing one in "dir\n" above passes
  // through unchanged.
  EXPECT_EQ(agent::shell_command_line({"cmd", ShellKind::Cmd}, "a\nb").error(),
            "cmd.exe 不支持多行命令；请改写为单行，或设 ZEL_AGENT_SHELL 指向 pwsh/sh");
}

// Inside its tests the bare name means this fixture, so the tool is written `agent::ShellTool`.
class ShellTool : public ::testing::Test, protected tools_rig::ToolsTest {};

TEST_F(ShellTool, SpecAndArgumentErrors) {
  agent::ShellTool tool;
  const agent::ToolSpec spec = tool.spec();
  EXPECT_EQ(spec.name, "shell");
  // The prefix is fixed text, so this passes only where the tool reports Linux and sh.
  EXPECT_TRUE(spec.description.starts_with("在工作目录执行命令（当前平台 Linux · shell=sh），"));
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"cmd":{"type":"string","description":"与当前 shell 兼容的命令行"},)"
      R"("timeout_ms":{"type":"integer","default":30000}},"required":["cmd"]})");
  EXPECT_EQ(spec.traits.capability, "exec");
  EXPECT_EQ(spec.traits.group, "exec");
  EXPECT_FALSE(spec.traits.read_only);
  // A wrong type, a missing key and a non-object all give an answer with `ok` false, not a failed
  // call.
  for (const Json& args : {Json{{"cmd", 5}}, Json::object(), Json("echo")}) {
    auto out = tools_rig::run(runtime_, tool.call(args, context()));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, (Json{{"error", "shell: 'cmd' is required"}}));
  }
  // A time-out that is not a plain whole number is the default; the command runs in the root.
  auto out = tools_rig::run(runtime_, tool.call(Json{{"cmd", "pwd"}, {"timeout_ms", -1}}, context()));
  EXPECT_EQ(out->value["stdout"], dir_.path().string() + "\n");
  // A decimal point or exponent makes the parsed number floating-point, so 5.0 and 1e3 are refused
  // despite their whole values.
  EXPECT_EQ(agent::plain_unsigned(Json::parse("5.0")), std::nullopt);
  EXPECT_EQ(agent::plain_unsigned(Json::parse("1e3")), std::nullopt);
  EXPECT_EQ(agent::plain_unsigned(Json::parse("7")), 7u);
}

}  // namespace shell_test
