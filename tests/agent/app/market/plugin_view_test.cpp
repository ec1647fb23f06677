// The installed plug-in list: one view per plug-in record with the catalogue's texts, the log-in
// flag, the counts and the components in name order.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/market/plugin_view.hpp"

namespace agent::app::plugin_view_test {
namespace {

using namespace plugin_test;

// Builds two plug-ins on disk, joins their install records with a one-entry catalogue and checks
// the JSON that plugin_views_json returns. Names, dates and the enabled flag come from the record,
// texts from the catalogue, and the log-in flag and components from the plug-in's own directory.
TEST(PluginView, ViewsOfPluginRecordsWithCatalogueAndComponents) {
  PluginRig rig;
  // The number in authorize_url is skipped in favour of login_url, so the flag is true. The agent
  // whose id is 3 is left out, and "a" takes its id as title.
  const fs::path web = rig.install(
      "web", {{"authorize_url", 42},
              {"login_url", "https://x/login"},
              {"agents", {Json{{"id", "a"}}, Json{{"id", 3}}, Json{{"id", "b"}, {"title", "B"}}}}});
  write_skill(web / "skills", "zeta");
  write_skill(web / "skills", "alpha");
  // Without front matter the skill is still listed, under its directory's name and with a blank
  // description; "none" has no SKILL.md and is not listed.
  write_file(web / "skills" / "plain" / "SKILL.md", "no front matter");
  write_file(web / "skills" / "none" / "x.md", "x");
  write_file(web / "commands" / "a.md", "x");
  write_file(web / "commands" / "B.md", "x");
  // A blank text authorize_url stops the search, so login_url does not count. Installed second,
  // "app" still comes first because views are sorted by name.
  rig.install("app", {{"authorize_url", "  "}, {"login_url", "https://x"}});
  // Shares the name "web" but is a skill, so it must not add a third view.
  rig.records.push_back({{"type", "skill"}, {"name", "web"}});
  rig.save_records();

  MarketEntry listed;
  listed.type = "plugin";
  listed.name = "web";
  // An empty display name falls back to the record's name.
  listed.display_name = "";
  listed.description = "网页";
  const Json views = plugin_views_json(*rig.market, load_installed_records(*rig.market), {listed});
  ASSERT_EQ(views.size(), 2u);
  const Json& app = views[0];
  const Json& view = views[1];
  EXPECT_EQ(app["name"], "app");
  // "app" is missing from the catalogue passed in, which marks it as retired.
  EXPECT_EQ(app["retired"], true);
  EXPECT_EQ(app["plugin_auth"], false);
  EXPECT_EQ(view["display_name"], "web");
  EXPECT_EQ(view["description"], "网页");
  EXPECT_EQ(view["retired"], false);
  EXPECT_EQ(view["plugin_auth"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "market", "enabled", "installed_at",
                                            "display_name", "description", "icon", "author", "retired",
                                            "plugin_auth", "summary", "components"}));
  const Json& components = view["components"];
  EXPECT_EQ(components["skills"], Json::array({{{"name", "alpha"}, {"description", "d"}},
                                               {{"name", "plain"}, {"description", ""}},
                                               {{"name", "zeta"}, {"description", "d"}}}));
  // Order is by byte, so the capital B precedes a.
  EXPECT_EQ(components["commands"],
            Json::array({{{"name", "B"}, {"description", ""}}, {{"name", "a"}, {"description", ""}}}));
  EXPECT_EQ(components["mcp"], Json::array());
  EXPECT_EQ(components["agents"], Json::array({{{"id", "a"}, {"title", "a"}, {"description", ""}},
                                               {{"id", "b"}, {"title", "B"}, {"description", ""}}}));
}

}  // namespace
}  // namespace agent::app::plugin_view_test
