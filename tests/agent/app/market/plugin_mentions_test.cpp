// "(plugin://name)" in a user message: the mention list with its bound of 8, and the reminder that
// names each mentioned, enabled plug-in's skills and sub-agents.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/plugin_mentions.hpp"
#include "agent/app/market/plugin_rig.hpp"

namespace agent::app::plugin_mentions_test {
namespace {

using namespace plugin_test;

TEST(PluginMentions, ParseTable) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    bool overflow = false;
  };
  // nine holds p1 to p9 and eight stops at p8, which puts one text on each side of the bound.
  std::string nine, eight;
  for (int i = 1; i <= 9; ++i) {
    nine += "(plugin://p" + std::to_string(i) + ")";
    if (i <= 8) eight += "(plugin://p" + std::to_string(i) + ")";
  }
  const std::vector<Case> cases = {
      {"no mention", {}},
      {"use (plugin:// demo ) now", {"demo"}},
      {"(plugin://open and (plugin://b)", {"b"}},
      {"(plugin://a)(plugin://a) (plugin://a)", {"a"}},
      {"(plugin://  )", {}},
      {eight, {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}, false},
      {nine + "(plugin://p1)", {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}, true},
  };
  for (const auto& c : cases) {
    const auto mentions = parse_plugin_mentions(c.text);
    EXPECT_EQ(mentions.names, c.names) << c.text;
    EXPECT_EQ(mentions.overflow, c.overflow) << c.text;
  }
}

// A skill is named as it is loaded: by its front-matter name when that is a valid skill name,
// else by its folder.
TEST(PluginMentions, ReminderNamesSkillsByTheNameTheyAreLoadedBy) {
  PluginRig rig;
  // Notes is written second yet named first in the reminder, so the order does not follow that of
  // creation.
  const fs::path kit = rig.install("kit", Json::object());
  write_file(kit / "skills" / "PDF" / "SKILL.md", "---\nname: pdf-tools\n---\nbody\n");
  write_file(kit / "skills" / "Notes" / "SKILL.md", "---\nname: Not Valid\n---\nbody\n");
  EXPECT_EQ(plugin_reminder_for_input(*rig.market, "(plugin://kit)"),
            "\n\n【插件能力提醒】用户在本轮消息中点名了以下插件，优先使用它们的能力完成本任务：\n"
            "- kit：技能 Notes、pdf-tools");
}

TEST(PluginMentions, ReminderNamesWhatEnabledPluginsBring) {
  PluginRig rig;
  // The agents are declared as helper, critic and the skills written as write, edit; the reminder
  // lists both groups in sorted order.
  const fs::path demo = rig.install("demo", {{"agents", {Json{{"id", "helper"}}, Json{{"id", "critic"}}}}});
  write_skill(demo / "skills", "write");
  write_skill(demo / "skills", "edit");
  rig.install("agents-only", {{"agents", {Json{{"id", "solo"}}}}});
  // Installed as disabled but given a skill, so its absence from the reminder can come only from
  // its state and not from having nothing to show.
  write_skill(rig.install("off", Json::object(), false) / "skills", "hidden");
  rig.install("empty", Json::object());

  EXPECT_EQ(plugin_reminder_for_input(*rig.market, "please (plugin://demo) and (plugin://demo)"),
            "\n\n【插件能力提醒】用户在本轮消息中点名了以下插件，优先使用它们的能力完成本任务：\n"
            "- demo：技能 edit、write；子代理 critic、helper");
  EXPECT_EQ(plugin_reminder_for_input(*rig.market, "(plugin://agents-only)(plugin://off)(plugin://none)"),
            "\n\n【插件能力提醒】用户在本轮消息中点名了以下插件，优先使用它们的能力完成本任务：\n"
            "- agents-only：子代理 solo");
  // Disabled, without content, or not installed: none of the three gives a line, and with no lines
  // the heading is left out too.
  EXPECT_EQ(plugin_reminder_for_input(*rig.market, "(plugin://off)(plugin://empty)(plugin://none)"), "");

  // The hub's connectors whose source names the plug-in ("plugin:web:…" is not "plugin:we:…").
  auto hub = std::make_shared<McpHub>(rig.data / "config" / "mcp.json", rig.data, ToolRegistry());
  // "plugin:demo-x:a" begins with "plugin:demo" but belongs to another plug-in, so the match has
  // to include the colon after the name. The connector without a source belongs to no plug-in.
  for (const auto& [name, source] : std::vector<std::pair<std::string, std::string>>{
           {"search", "plugin:demo:search"}, {"mine", ""}, {"other", "plugin:demo-x:a"}}) {
    mcp::McpServerEntry entry;
    entry.transport = mcp::StdioTransport{"srv", {}, {}};
    if (!source.empty()) entry.source = source;
    ASSERT_TRUE(hub->add_user_connector(name, entry));
  }
  rig.market->attach_connector_hub(hub);
  EXPECT_EQ(plugin_reminder_for_input(*rig.market, "(plugin://demo)"),
            "\n\n【插件能力提醒】用户在本轮消息中点名了以下插件，优先使用它们的能力完成本任务：\n"
            "- demo：技能 edit、write；连接器 search；子代理 critic、helper");

  PluginMentions many = parse_plugin_mentions("(plugin://demo)");
  // Set by hand, so the closing note is tested without writing nine mentions.
  many.overflow = true;
  EXPECT_TRUE(
      plugin_mention_reminder(*rig.market, many).ends_with("\n（引用超过单轮上限，超出部分已忽略。）"));
  // The overflow flag is still set, yet the result is empty: the note is not sent on its own when
  // no plug-in has a line.
  many.names = {"off"};
  EXPECT_EQ(plugin_mention_reminder(*rig.market, many), "");
}

}  // namespace
}  // namespace agent::app::plugin_mentions_test
