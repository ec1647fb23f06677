// Plug-in components taking effect: after the refresh an enabled plug-in's skill is in the skills
// hub, its agents in the sub-agent registry, its command in the command list and its hook runs
// through the hook runner; disabling and refreshing takes them away. Also the component counts.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/workbench/plugin_manifest_hooks.hpp"

namespace agent::app::plugin_refresh_test {
namespace {

using namespace plugin_test;

// Exercises the path from files on disk to live plug-in parts. The rig installs a "demo" plug-in
// with an agent, a skill, a command and a hook, and lets the market share its skills hub and agent
// registry with the checks. State changes go through installed.json, then
// refresh_plugin_components, and only then are the hub and the registry asked what they hold. The
// other tests use the plain PluginRig with nothing attached, to show which functions work from the
// files alone and which fail.
struct ComponentsRig : PluginRig {
  std::shared_ptr<SkillsHub> skills =
      SkillsHub::open(data / "data" / "skills", data / "config" / "skills.json", std::nullopt);
  std::shared_ptr<AgentRegistry> agents = load_agents_file(data);
  std::shared_ptr<HooksService> hooks = std::make_shared<HooksService>(
      std::make_shared<MarketPluginHookSources>(market), data / "config" / "hooks.json",
      data / "security" / "workspace-hook-trust-v1.json");
  fs::path trace = dir / "trace";

  ComponentsRig() {
    // Both must be attached before a refresh: on a market with no hub the refresh returns an
    // error, as a later test shows.
    market->attach_skills_hub(skills);
    market->attach_agents(agents);
    const fs::path demo = install("demo", {{"agents", {Json{{"id", "helper"}, {"prompt", "p"}}}}});
    write_skill(demo / "skills", "demo-skill");
    write_file(demo / "commands" / "hello.md", "---\ndescription: greet\n---\nHello $ARGUMENTS");
    // The script reaches the shell as "echo ran >> <trace>" once ${user_config.word} is replaced
    // from the settings file written below, so the trace shows both that the hook ran and that its
    // setting was filled in.
    write_file(demo / "hooks" / "hooks.json",
               shell_hooks_file("echo ${user_config.word} >> " + trace.string()));
    write_file(data / "plugin-config" / "demo.json", R"({"values":{"word":"ran"},"updated_at":"x"})");
  }

  // Removes the trace first, so a file left by an earlier run cannot pass for a new one. True
  // needs both an output from the dispatch and a fresh trace.
  bool hook_runs() {
    std::error_code ignored;
    fs::remove(trace, ignored);
    const auto outputs =
        hooks_test::run(hooks->dispatch_hook_event(std::nullopt, "PreToolUse", "fs_read", Json::object()));
    return !outputs.empty() && fs::exists(trace);
  }
  bool has_command() {
    for (const auto& command : plugin_commands(installed_plugin_list(*market)))
      if (command.plugin == "demo" && command.name == "hello") return true;
    return false;
  }
};

TEST(PluginComponents, EnabledPluginTakesEffectAndDisablingRemovesIt) {
  ComponentsRig rig;
  ASSERT_TRUE(refresh_plugin_components(*rig.market));
  EXPECT_TRUE(rig.skills->effective_skill("demo-skill", std::nullopt, std::nullopt));
  // Asserted, not expected, because at("demo") on the next line throws when the key is absent.
  ASSERT_EQ(rig.agents->runtime_plugin_agents().count("demo"), 1u);
  EXPECT_EQ(rig.agents->runtime_plugin_agents().at("demo").front().name, "helper");
  EXPECT_TRUE(rig.has_command());
  EXPECT_TRUE(rig.hook_runs());
  // The script appends, and hook_runs() cleared the file beforehand, so exactly one line means the
  // hook ran once.
  EXPECT_EQ(hooks_test::read_file(rig.trace), "ran\n");

  // This only rewrites installed.json; the hub and the registry keep the plug-in's parts until the
  // refresh that follows.
  rig.set_enabled("demo", false);
  ASSERT_TRUE(refresh_plugin_components(*rig.market));
  EXPECT_FALSE(rig.skills->effective_skill("demo-skill", std::nullopt, std::nullopt));
  EXPECT_TRUE(rig.agents->runtime_plugin_agents().empty());
  EXPECT_FALSE(rig.has_command());
  EXPECT_FALSE(rig.hook_runs());
}

TEST(PluginComponents, RefreshNeedsTheSkillsHubAndNamesCoverDisabledPlugins) {
  PluginRig rig;
  // A disabled plug-in is left out of plugin_agents, but plugin_agent_names still reports
  // "sleeper".
  rig.install("off", {{"agents", {Json{{"id", "sleeper"}}}}}, false);
  EXPECT_EQ(refresh_plugin_components(*rig.market).error(), "技能功能未就绪，请重启应用");
  EXPECT_EQ(refresh_expert_skill_roots(*rig.market).error(), "专家功能未就绪，请重启应用");
  EXPECT_TRUE(plugin_agents(*rig.market).empty());
  EXPECT_TRUE(plugin_agent_names(*rig.market).contains("sleeper"));
  EXPECT_TRUE(plugin_skill_roots(*rig.market).empty());
}

TEST(PluginComponents, SummaryCountsWithoutAHub) {
  PluginRig rig;
  const fs::path demo = rig.install("demo", {{"agents", {Json{{"id", "a"}}, Json{{"id", "b"}}}}});
  // The agent count comes from the manifest: these three files leave it at 2.
  for (const char* name : {"x", "y", "z"}) write_file(demo / "agents" / (std::string(name) + ".md"), "body");
  write_skill(demo / "skills", "one");
  // A skill directory counts only with a SKILL.md, and a command only as an .md file, hence one of
  // each below.
  write_file(demo / "skills" / "no-skill" / "README.md", "x");
  write_file(demo / "commands" / "a.md", "x");
  write_file(demo / "commands" / "b.txt", "x");
  EXPECT_EQ(plugin_components_summary(*rig.market, "demo"),
            (Json{{"skills", 1}, {"mcp", 0}, {"commands", 1}, {"agents", 2}}));
}

TEST(PluginComponents, SettingsViewListsHooksOfEnabledPluginsInRecordOrder) {
  PluginRig rig;
  // Installed as b, a, c, so a list sorted by name would fail; c is disabled and gives no row.
  write_file(rig.install("b", Json::object()) / "hooks" / "hooks.json", shell_hooks_file("b"));
  write_file(rig.install("a", Json::object()) / "hooks" / "hooks.json",
             shell_hooks_file("a ${user_config.k}"));
  write_file(rig.install("c", Json::object(), false) / "hooks" / "hooks.json", shell_hooks_file("c"));
  const Json rows = list_plugin_hooks(*rig.market);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["plugin"], "b");
  EXPECT_EQ(rows[1]["plugin"], "a");
  // The settings view shows the placeholder as written, not the value that a run would put in.
  EXPECT_EQ(rows[1]["args"], Json::array({"-c", "a ${user_config.k}"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"plugin", "event", "matcher", "command", "args", "env", "digest"}));

  // Each occurrence of a known key is replaced, and an unknown key stays in the text untouched.
  EXPECT_EQ(substitute_user_config("${user_config.k}-${user_config.k}-${user_config.x}", {{"k", "v"}}),
            "v-v-${user_config.x}");
}

}  // namespace
}  // namespace agent::app::plugin_refresh_test
