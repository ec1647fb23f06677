// The manifest pieces: inline agent definitions, agent folders and agent files, and the slash names
// of plug-in commands.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/market/plugin_manifest.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::plugin_manifest_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test_support::write_file;

TEST(PluginManifest, InlineAgentDefinitions) {
  // An id alone is enough: it serves as name and title, and the remaining fields take the defaults
  // checked below.
  const auto bare = agent_spec_from_json(Json{{"id", "reviewer"}}, "/p");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "reviewer");
  EXPECT_EQ(bare->title, "reviewer");
  EXPECT_TRUE(std::holds_alternative<ToolSelection::All>(bare->tools));
  EXPECT_EQ(bare->system_prompt, "");
  EXPECT_TRUE(bare->enabled);
  EXPECT_FALSE(bare->builtin);
  EXPECT_FALSE(bare->task_grant);

  // An object without an id, a string, a number and an id that is not a string: each gives no
  // agent at all, not one with an empty name.
  for (const Json& none : {Json{{"title", "x"}}, Json("reviewer"), Json(3), Json{{"id", 4}}})
    EXPECT_FALSE(agent_spec_from_json(none, "/p")) << none.dump();

  EXPECT_TRUE(std::holds_alternative<ToolSelection::All>(
      agent_spec_from_json(Json{{"id", "a"}, {"tools", {{"allow", "fs_read"}}}}, "/p")->tools));
  const auto deny = agent_spec_from_json(Json{{"id", "a"}, {"tools", {{"deny", {"shell"}}}}}, "/p");
  EXPECT_TRUE(std::holds_alternative<ToolSelection::Deny>(deny->tools));

  // The placeholder stands twice in the prompt and both places are replaced by the root passed in.
  // ${OTHER} is not a known name and stays as written.
  const auto full =
      agent_spec_from_json(Json{{"id", "a"},
                                {"model", "m"},
                                {"task", true},
                                {"prompt", "${CLAUDE_PLUGIN_ROOT}/x ${CLAUDE_PLUGIN_ROOT} ${OTHER}"}},
                           "/root/p");
  EXPECT_EQ(full->system_prompt, "/root/p/x /root/p ${OTHER}");
  EXPECT_EQ(full->model, "m");
  EXPECT_TRUE(full->task_grant);
}

TEST(PluginManifest, AgentFoldersStayInsideThePlugin) {
  const fs::path root = "/plugins/demo";
  // "./agents" normalises to the default folder, which is therefore listed once and not twice.
  EXPECT_EQ(plugin_agent_dirs(root, Json{{"agents", "./agents"}}), std::vector<fs::path>{root / "agents"});
  // The default folder comes first even though the manifest does not name it. "../other" leaves
  // the plug-in and "/abs" is absolute, so both are dropped; the object is an inline agent and no
  // folder; "a/../b" stays inside and becomes b.
  EXPECT_EQ(
      plugin_agent_dirs(root, Json{{"agents", {"extra", "../other", "/abs", Json{{"id", "x"}}, "a/../b"}}}),
      (std::vector<fs::path>{root / "agents", root / "extra", root / "b"}));
  // A manifest that is not an object still yields the default folder.
  EXPECT_EQ(plugin_agent_dirs(root, Json::array()), std::vector<fs::path>{root / "agents"});
}

TEST(PluginManifest, AgentFilesNameTitleTaskAndOrder) {
  test_support::TempDir dir;
  const fs::path root = dir / "demo";
  // Without front matter the file name gives the name and title, and the whole text, trimmed,
  // becomes the prompt.
  write_file(root / "agents" / "reviewer.md", "  Review it.\n");
  write_file(root / "agents" / "b.md", "---\nname: zeta\ndisplay: Zeta\n---\nz ${CLAUDE_PLUGIN_ROOT}/bin");
  // Begins with a UTF-8 byte order mark, which must not hide the front matter. The last line looks
  // like a setting but stands in the body, so it stays in the prompt.
  write_file(root / "agents" / "a.md", "\xEF\xBB\xBF---\nname: alpha\ntask: true\n---\nbody\ntask:true");
  // "Code Reviewer" is no valid agent name, so the agent is called c after its file. The value yes
  // does not grant the task; true does, as in a.md.
  write_file(root / "agents" / "c.md", "---\nname: Code Reviewer\ntask: yes\n---\nc");
  write_file(root / "agents" / "Notes.MD", "not listed");
  write_file(root / "extra" / "w.md", "---\nname: writer\n---\nfirst");
  // Has the same agent name as extra/w.md. The folders are read in the order given and the later
  // file wins, so the prompt is "second".
  write_file(root / "more" / "w2.md", "---\nname: writer\n---\nsecond");

  const auto specs = load_plugin_agent_files({root / "agents", root / "extra", root / "more"}, root);
  std::vector<std::string> names;
  for (const auto& spec : specs) names.push_back(spec.name);
  // Sorted by agent name and not by file: zeta from b.md comes last. Notes.MD is absent because of
  // its upper-case extension.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "c", "reviewer", "writer", "zeta"}));
  EXPECT_TRUE(specs[0].task_grant);
  EXPECT_FALSE(specs[1].task_grant);
  EXPECT_EQ(specs[2].system_prompt, "Review it.");
  EXPECT_EQ(specs[2].title, "reviewer");
  EXPECT_EQ(specs[3].system_prompt, "second");
  EXPECT_EQ(specs[4].title, "Zeta");
  EXPECT_EQ(specs[4].system_prompt, "z " + root.string() + "/bin");

  // Inline agents are replaced by files of the same id; the declared names skip body-less files.
  write_file(root / "agents" / "empty.md", "---\nname: ghost\n---\n   ");
  // The inline alpha gives way to a.md, while solo has no file and is kept. No folder is named, so
  // extra and more are not read and writer is gone from the result.
  const Json manifest = {{"agents", {Json{{"id", "alpha"}, {"prompt", "inline"}}, Json{{"id", "solo"}}}}};
  const auto merged = plugin_agent_specs(root, manifest);
  ASSERT_EQ(merged.size(),
            6u);  // alpha, c, ghost (a body-less file still makes an agent), reviewer, solo, zeta
  EXPECT_EQ(merged[0].system_prompt, "body\ntask:true");
  EXPECT_EQ(merged[4].name, "solo");
  const auto declared = plugin_declared_agent_names(root, manifest);
  EXPECT_FALSE(declared.contains("ghost"));
  EXPECT_TRUE(declared.contains("solo"));
  EXPECT_TRUE(declared.contains("c"));
}

TEST(PluginManifest, CommandSlashNames) {
  std::vector<PluginCommand> commands = {{"a", "deploy", "", "", ""}, {"b", "deploy", "", "", ""}};
  // With no names taken, the first deploy keeps the short form and the second is prefixed with its
  // plug-in.
  qualify_plugin_command_names(commands, {});
  EXPECT_EQ(commands[0].slash_name, "deploy");
  EXPECT_EQ(commands[1].slash_name, "b:deploy");
  // Runs again on the same commands with deploy already taken. The first one changes to a:deploy,
  // so slash names are worked out anew and not kept from the earlier call.
  qualify_plugin_command_names(commands, {"deploy"});
  EXPECT_EQ(commands[0].slash_name, "a:deploy");
  EXPECT_EQ(commands[1].slash_name, "b:deploy");
}

TEST(PluginManifest, ManifestFallsBackOnlyWhenTheFirstCannotBeRead) {
  test_support::TempDir dir;
  write_file(dir / "p" / ".claude-plugin" / "plugin.json", R"({"name":"second"})");
  EXPECT_EQ(read_plugin_manifest_dir(dir / "p"), (Json{{"name", "second"}}));
  // The second manifest is still there and valid, but a broken first one ends the read with no
  // result. The fallback covers a missing file, not a bad one.
  write_file(dir / "p" / "zel-plugin" / "plugin.json", "{bad");
  EXPECT_FALSE(read_plugin_manifest_dir(dir / "p"));
}

}  // namespace
}  // namespace agent::app::plugin_manifest_test
