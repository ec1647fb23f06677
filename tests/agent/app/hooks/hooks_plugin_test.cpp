// Plug-in hooks: the placeholder expansion, reading the grouped hooks file, the stable ids, and the
// workbench objects of plug-in hooks.
#include <nlohmann/json.hpp>

#include "agent/app/hooks/hook_rows_view.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/hooks/hooks_rig.hpp"

namespace agent::app {
namespace {

using hooks_test::write_file;

// Follows a plug-in's declaration from raw JSON to runnable hooks and on to the objects shown in
// the workbench. load_plugin_hooks reads hooks/hooks.json below the plug-in's root, flattens
// event, group and command into one list, and fills in placeholders from the root and the
// configured values. Parts of the wrong JSON type are dropped without failing the rest.
// Fingerprints come from the text before expansion, and the row functions later show them as
// "digest".
TEST(PluginHooks, PlaceholdersExpandInOrder) {
  struct Case {
    std::string root;
    PluginConfigValues values;
    std::string text;
    std::string want;
  };
  // The root is filled in first and is not scanned again, then the configured values follow. That
  // is why a value holding ${CLAUDE_PLUGIN_ROOT} keeps it as text. With a="${user_config.b}" and
  // b="x", the pass for a produces b's placeholder just before b's turn, giving "x"; the reverse
  // reference comes too late and stays. Unknown keys stay as written.
  const Case cases[] = {
      {"/p/demo", {}, "no placeholder", "no placeholder"},
      {"C:/Users/u/plugins/demo",
       {},
       "${CLAUDE_PLUGIN_ROOT}/hooks/check.cmd",
       "C:/Users/u/plugins/demo/hooks/check.cmd"},
      {"/r", {}, "${CLAUDE_PLUGIN_ROOT}${CLAUDE_PLUGIN_ROOT}", "/r/r"},
      {"/r", {}, "${claude_plugin_root} $CLAUDE_PLUGIN_ROOT", "${claude_plugin_root} $CLAUDE_PLUGIN_ROOT"},
      {"", {}, "a${CLAUDE_PLUGIN_ROOT}b", "ab"},
      {"${CLAUDE_PLUGIN_ROOT}", {}, "${CLAUDE_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_ROOT}"},
      {"/r", {{"url", "b"}}, "--url=${user_config.url} ${user_config.key}", "--url=b ${user_config.key}"},
      {"/r", {}, "${user_config.url}", "${user_config.url}"},
      // Keys run in ascending order over the text produced so far.
      {"/r", {{"a", "${user_config.b}"}, {"b", "x"}}, "${user_config.a}", "x"},
      {"/r", {{"a", "x"}, {"b", "${user_config.a}"}}, "${user_config.b}", "${user_config.a}"},
      {"/r", {{"k", "${CLAUDE_PLUGIN_ROOT}"}}, "${user_config.k}", "${CLAUDE_PLUGIN_ROOT}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand_plugin_placeholders(c.root, c.values, c.text), c.want) << c.text;
  EXPECT_EQ(path_to_slash("C:\\p\\demo"), "C:/p/demo");
}

TEST(PluginHooks, FileIsReadByEventGroupAndCommand) {
  test_support::TempDir dir;
  const PluginHookSource source{"demo", dir / "demo", {{"url", "b"}}, std::nullopt};
  // A plug-in without a hooks file simply has no hooks.
  EXPECT_TRUE(load_plugin_hooks(source).empty());
  write_file(dir / "demo" / "hooks" / "hooks.json", R"({"hooks": {
      "Notification": [{"hooks": [{"command": "n"}]}],
      "Stop": [{"hooks": [{"command": "${CLAUDE_PLUGIN_ROOT}\\bin\\stop", "type": "command", "timeout": 5}]}],
      "PreToolUse": [
        {"matcher": "fs_write", "hooks": [
          {"command": "   "},
          {"command": 7},
          {"command": " check ", "args": ["--url=${user_config.url}", 3, "${user_config.none}"],
           "env": {"Z": "${CLAUDE_PLUGIN_ROOT}", "A": "1", "N": 2}}
        ]},
        {"matcher": 5, "hooks": {"command": "x"}},
        {"hooks": [{"command": "any"}]}
      ]
  }})");
  // Left over are " check ", "any" and the Stop command. The unsupported event, the blank and
  // numeric commands, and the group whose "hooks" is an object yield nothing. PreToolUse comes
  // first although the file lists Stop before it.
  const std::vector<HookSpec> hooks = load_plugin_hooks(source);
  ASSERT_EQ(hooks.size(), 3u);
  const std::string root = (dir / "demo").string();
  EXPECT_EQ(hooks[0].event, "PreToolUse");
  EXPECT_EQ(hooks[0].matcher, "fs_write");
  // Blankness is tested on the trimmed command, but the program keeps its spaces.
  EXPECT_EQ(hooks[0].program, " check ");
  // The number 3 is dropped, so later arguments move up one place; numeric env values vanish
  // likewise.
  EXPECT_EQ(hooks[0].args, (std::vector<std::string>{"--url=b", "${user_config.none}"}));
  EXPECT_EQ(hooks[0].env, (std::map<std::string, std::string>{{"A", "1"}, {"Z", root}}));
  EXPECT_EQ(hooks[0].plugin, "demo");
  // The limit stays unset at this stage; collect_event_hooks fills in 10 s for plug-in hooks.
  EXPECT_FALSE(hooks[0].timeout);
  EXPECT_EQ(hooks[1].matcher, "");
  EXPECT_EQ(hooks[1].program, "any");
  EXPECT_EQ(hooks[2].event, "Stop");
  EXPECT_EQ(hooks[2].program, root + "\\bin\\stop");
  EXPECT_EQ(hooks[0].fingerprint.size(), 64u);

  // Ids hang on the raw declaration: a move or other values keep them, a new matcher does not.
  const PluginHookSource moved{"demo", dir / "demo", {{"url", "c"}}, std::string("/ws")};
  const std::vector<HookSpec> again = load_plugin_hooks(moved);
  EXPECT_EQ(again[0].fingerprint, hooks[0].fingerprint);
  EXPECT_EQ(again[0].workspace, "/ws");
  // The plug-in's name is part of the id, so the same declaration in two plug-ins gives two ids.
  EXPECT_NE(load_plugin_hooks(PluginHookSource{"other", dir / "demo", {}, {}})[0].fingerprint,
            hooks[0].fingerprint);
  EXPECT_NE(hooks[1].fingerprint, hooks[0].fingerprint);

  // Text that is not JSON, a top level that is no object and a "hooks" that is no object all give
  // an empty list instead of an error.
  for (const char* broken : {"not json", "[]", R"({"hooks": []})"}) {
    write_file(dir / "demo" / "hooks" / "hooks.json", broken);
    EXPECT_TRUE(load_plugin_hooks(source).empty()) << broken;
  }
}

TEST(HookRows, PluginHookObjects) {
  HookSpec hook;
  hook.plugin = "demo";
  hook.event = "Stop";
  hook.program = "/p/run";
  hook.fingerprint = "ab";
  hook.env = {{"SECRET", "x"}};
  const auto rows = plugin_hook_rows_json({hook});
  // Only the names of environment variables are shown, never their values: "SECRET" appears, its
  // "x" does not. Key order counts, because the dumped text is compared.
  EXPECT_EQ(
      rows.at(0).dump(),
      R"({"plugin":"demo","event":"Stop","matcher":"","command":"/p/run","args":[],"env":["SECRET"],"digest":"ab"})");
  EXPECT_EQ(
      mark_plugin_hook_rows(rows).at(0).dump(),
      R"({"plugin":"demo","event":"Stop","matcher":"","command":"/p/run","args":[],"env":["SECRET"],"digest":"ab","source":"plugin","type":"process"})");
}

}  // namespace
}  // namespace agent::app
