// The user's hooks file and the rows it holds: matching, reading (missing, empty, not UTF-8,
// broken), converting rows with their limits and warnings, validating and saving.
#include <nlohmann/json.hpp>

#include "agent/app/hooks/hooks_file.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "support/log_capture.hpp"

namespace agent::app {
namespace {

using hooks_test::read_file;
using hooks_test::write_file;
using namespace std::chrono_literals;

// Pins how matchers compare and how the user's hooks file travels between disk, HooksConfig and
// HookSpec. The matcher test is a table of strings, while the others each work in their own
// temporary directory. parse_hooks_json gives back the stored rows, load_user_hook_specs turns
// rows into runnable hooks and drops those it cannot use, and save_hooks_json checks the rows
// before it touches the disk. Log lines and returned errors are compared by their text, so
// changing a message breaks these tests too.
TEST(HookSpecs, MatcherAcceptsExactPiecesOnly) {
  struct Case {
    const char* matcher;
    const char* subject;
    bool matches;
  };
  // A matcher that is blank as a whole fits every subject. Otherwise it is cut at '|', its pieces
  // are trimmed and one must equal the subject, case included. The subject is not trimmed, so "
  // Write" fails. "Write|" has an empty piece, which equals the empty subject, and "*" is an
  // ordinary character.
  const Case cases[] = {
      {"", "Read", true},
      {"   ", "Read", true},
      {" \t", "", true},
      {"Read | Write", "Write", true},
      {"Read | Write", "Read", true},
      {"Read | Write", " Write", false},
      {"Write|", "", true},
      {"|Bash", "", true},
      {"Bash||Read", "", true},
      {"Bash", "", false},
      {"read", "Read", false},
      {"Bash | Read", "bash", false},
      {"*", "Read", false},
      {"*", "*", true},
      {"fs_write", "fs_write", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook_matcher_matches(c.matcher, c.subject), c.matches)
        << '"' << c.matcher << "\" / \"" << c.subject << '"';
}

TEST(HooksFile, UnreadableFilesMeanNoHooksAndOnlyBrokenOnesWarn) {
  test_support::TempDir dir;
  test_support::LogCapture log;
  const HooksConfig defaults;
  EXPECT_EQ(parse_hooks_json(dir / "missing.json"), defaults);
  // The byte 0xE9 opens a longer UTF-8 sequence that the closing quote cuts short. The JSON around
  // it is well formed, so only the encoding can make the file unreadable.
  write_file(dir / "latin1.json",
             "{\"hooks\":[{\"event\":\"Stop\",\"type\":\"command\",\"command\":\"\xe9\"}]}");
  EXPECT_EQ(parse_hooks_json(dir / "latin1.json"), defaults);
  std::filesystem::create_directories(dir / "dir.json");
  EXPECT_EQ(parse_hooks_json(dir / "dir.json"), defaults);
  // The log only grows, so this check has to come before the empty file, the one case here that is
  // expected to warn.
  EXPECT_EQ(log.text().find("hooks.json 解析失败"), std::string::npos) << log.text();
  write_file(dir / "empty.json", "");
  EXPECT_EQ(parse_hooks_json(dir / "empty.json"), defaults);
  EXPECT_NE(
      log.text().find("hooks.json 解析失败（按关闭处理，设置页可重新保存修复）：EOF while parsing a value"),
      std::string::npos)
      << log.text();
}

TEST(HooksFile, RowsBecomeHooksWithTheirLimits) {
  test_support::TempDir dir;
  test_support::LogCapture log;
  // Three of the seven rows survive. Two events and one type are unknown (both compare
  // case-sensitively), and the blank process row has no program to start, whereas a blank command
  // row does survive.
  write_file(dir / "hooks.json", R"({"timeoutMs": 0, "hooks": [
      {"event": "Notification", "type": "command", "command": "x"},
      {"event": "stop", "type": "command", "command": "x"},
      {"event": "Stop", "type": "Command", "command": "x"},
      {"event": "PreToolUse", "type": "process", "command": "   "},
      {"event": "PreToolUse", "type": "command", "command": ""},
      {"event": "PreToolUse", "matcher": "fs_write", "type": "process", "command": "/bin/check", "args": ["-q"], "timeoutMs": 2500},
      {"event": "Stop", "type": "command", "command": "echo hi", "args": ["it's"], "timeoutMs": null}
  ]})");
  const std::vector<HookSpec> specs = load_user_hook_specs(dir / "hooks.json");
  ASSERT_EQ(specs.size(), 3u);
  // A blank command still runs the shell.
  EXPECT_EQ(specs[0].program, "/bin/sh");
  EXPECT_EQ(specs[0].args, (std::vector<std::string>{"-c", ""}));
  EXPECT_EQ(specs[0].timeout, 1ms);
  EXPECT_EQ(specs[1].plugin, "user");
  EXPECT_EQ(specs[1].matcher, "fs_write");
  EXPECT_EQ(specs[1].program, "/bin/check");
  EXPECT_EQ(specs[1].args, std::vector<std::string>{"-q"});
  EXPECT_EQ(specs[1].timeout, 2500ms);
  // A command row's arguments run as the row shows them: each one word of its line, quoted.
  EXPECT_EQ(specs[2].args, (std::vector<std::string>{"-c", R"(echo hi 'it'\''s')"}));
  // A null limit falls back to the file's timeoutMs, here 0, which is raised to the minimum of 1
  // ms. The process row keeps its own 2500.
  EXPECT_EQ(specs[2].timeout, 1ms);
  EXPECT_TRUE(specs[2].fingerprint.empty());
  EXPECT_FALSE(specs[2].workspace);
  const std::string text = log.text();
  EXPECT_NE(text.find("hooks.json 事件「Notification」不支持，该行跳过"), std::string::npos) << text;
  EXPECT_NE(text.find("hooks.json 事件「stop」不支持，该行跳过"), std::string::npos) << text;
  EXPECT_NE(text.find("hooks.json 类型「Command」不认识，该行跳过"), std::string::npos) << text;

  write_file(dir / "hooks.json", R"({"hooks": [{"event": "Stop", "type": "command", "command": "x"}]})");
  // With no limit in the row or the file, the default of 60000 ms applies.
  EXPECT_EQ(load_user_hook_specs(dir / "hooks.json").at(0).timeout, 60000ms);
}

TEST(HooksFile, SavingValidatesRowsAndWritesTheFileForm) {
  test_support::TempDir dir;
  const auto path = dir / "config" / "hooks.json";
  const auto row = [](std::string event, std::string type, std::string command) {
    return HookRow{std::move(event), "", std::move(type), std::move(command), {}, std::nullopt};
  };
  // Messages count rows from 1: in the second case the first row is valid, so the error names row
  // 2. A blank process command, which loading merely skips, is an error when saving.
  const std::pair<std::vector<HookRow>, std::string> refused[] = {
      {{row("Notification", "command", "x")}, "第 1 条钩子的事件「Notification」不在支持范围"},
      {{row("Stop", "command", "x"), row("Stop", "Command", "x")},
       "第 2 条钩子的类型只能是命令（command）或进程（process）"},
      {{row("Stop", "process", "  ")}, "第 1 条钩子缺少要执行的命令"},
  };
  for (const auto& [rows, text] : refused) {
    auto saved = save_hooks_json(path, HooksConfig{60000, rows});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, text);
    // A refused save leaves no file behind, so validation must finish before any writing begins.
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  // The test never creates the config directory, so saving has to do it.
  ASSERT_TRUE(save_hooks_json(path, HooksConfig{}));
  EXPECT_EQ(read_file(path), "{\n  \"timeoutMs\": 60000,\n  \"hooks\": []\n}");
  HooksConfig config{5000, {row("PreToolUse", "process", "/bin/check")}};
  config.hooks[0].args = {"-q"};
  ASSERT_TRUE(save_hooks_json(path, config));
  // The text is compared exactly: two-space indent, fixed key order, and an empty matcher or unset
  // limit written out rather than omitted.
  EXPECT_EQ(read_file(path),
            "{\n  \"timeoutMs\": 5000,\n  \"hooks\": [\n    {\n      \"event\": \"PreToolUse\",\n"
            "      \"matcher\": \"\",\n      \"type\": \"process\",\n      \"command\": \"/bin/check\",\n"
            "      \"args\": [\n        \"-q\"\n      ],\n      \"timeoutMs\": null\n    }\n  ]\n}");
  EXPECT_EQ(parse_hooks_json(path), config);
}

}  // namespace
}  // namespace agent::app
