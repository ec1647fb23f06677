// Plug-in settings and install records: the checks of supplied values, the owner-only settings
// files with secrets masked in the view and expanded into hooks, the manifest lookup, the record
// writers, and the entry path rule as packages see it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/market/plugin_settings_update.hpp"
#include "market_install_rig.hpp"

namespace agent::app::plugin_settings_test {
namespace {

using namespace install_rig;

// Follows a plug-in's settings from the check of the supplied values, through the settings file
// and the view file in the plug-in's directory, to the hooks and connectors that use them. The
// later tests turn to installed.json, whose records are rewritten as a whole, and to the path
// check that runs before a package is unpacked. Most tests install into an InstallRig and then
// read the files back, since several functions report failure after part of their work is done.
// The helper here keeps only the permission bits of a file's mode, so they compare directly with
// octal values such as 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(PluginSettings, ValuesAreMergedAndCheckedDeclarationByDeclaration) {
  struct Case {
    std::string what;
    Json decl;
    PluginConfigValues supplied;
    PluginConfigValues stored;
    std::string expected;  // the stored value, or the message
    // Selects how `expected` is read: as the error text when set, otherwise as the value kept
    // under "k".
    bool fails = false;
  };
  // A supplied value is trimmed and wins unless it is blank or the mask; then the stored value
  // applies, then the default. So "  new " over a stored "s" gives "new", while "   " and "******"
  // both give "s". Booleans are normalised ("1" becomes "true") but "yes" and "True" are refused,
  // and numbers keep their spelling, as "-1e3" does. Options that are not text drop out of the
  // message, and an empty list sets no limit.
  const std::vector<Case> cases = {
      {"default satisfies required", {{"key", "k"}, {"required", true}, {"default", "d"}}, {}, {}, "d"},
      {"non-text default as JSON", {{"key", "k"}, {"default", 5}}, {}, {}, "5"},
      {"stored beats default", {{"key", "k"}, {"default", "d"}}, {}, {{"k", "s"}}, "s"},
      {"blank keeps stored", {{"key", "k"}}, {{"k", "   "}}, {{"k", "s"}}, "s"},
      {"mask keeps stored", {{"key", "k"}}, {{"k", "******"}}, {{"k", "s"}}, "s"},
      {"supplied trimmed", {{"key", " k "}}, {{"k", "  new "}}, {{"k", "s"}}, "new"},
      {"boolean 1", {{"key", "k"}, {"type", "boolean"}}, {{"k", "1"}}, {}, "true"},
      {"boolean yes",
       {{"key", "k"}, {"type", "boolean"}},
       {{"k", "yes"}},
       {},
       "「k」必须是 true/false",
       true},
      {"boolean True",
       {{"key", "k"}, {"type", "boolean"}},
       {{"k", "True"}},
       {},
       "「k」必须是 true/false",
       true},
      {"number exponent", {{"key", "k"}, {"type", "number"}}, {{"k", "-1e3"}}, {}, "-1e3"},
      {"number word", {{"key", "k"}, {"type", "number"}}, {{"k", "Infinity"}}, {}, "Infinity"},
      {"number text",
       {{"key", "k"}, {"label", "端口"}, {"type", "number"}},
       {{"k", "80a"}},
       {},
       "「端口」必须是数字",
       true},
      {"options miss",
       {{"key", "k"}, {"options", {"a", 3, "b"}}},
       {{"k", "c"}},
       {},
       "「k」的值必须是：a / b",
       true},
      {"options hit", {{"key", "k"}, {"options", {"a", "b"}}}, {{"k", "b"}}, {}, "b"},
      {"empty options", {{"key", "k"}, {"options", Json::array()}}, {{"k", "z"}}, {}, "z"},
      {"required missing",
       {{"key", "k"}, {"required", true}},
       {{"k", ""}},
       {},
       "需要填写「k」才能完成",
       true},
  };
  for (const auto& c : cases) {
    const auto result = validate_user_config_values({c.decl}, c.supplied, &c.stored);
    if (c.fails) {
      // A call that wrongly succeeds yields "" here, which differs from the expected message and
      // fails the case without reading an error that is not there.
      EXPECT_EQ(result ? "" : result.error(), c.expected) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      // Compares the whole map, so the declared key " k " must also have been trimmed to "k".
      EXPECT_EQ(*result, (PluginConfigValues{{"k", c.expected}})) << c.what;
    }
  }
  // Undeclared keys and declarations with blank keys are dropped.
  const auto decls =
      manifest_user_config(Json::parse(R"({"userConfig":[{"key":"  "},{"x":1},7,{"key":"a"}]})"));
  // Of the four entries, the blank key, the object without a key and the bare 7 are dropped,
  // leaving "a".
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(*validate_user_config_values(decls, {{"a", "1"}, {"b", "2"}}), (PluginConfigValues{{"a", "1"}}));
}

TEST(PluginSettings, SecretsAreOwnerOnlyMaskedInTheViewAndExpandedIntoHooks) {
  InstallRig rig;
  // Only a JSON true marks a value as sensitive. The text "true" on "region" does not, so the view
  // shows "north" in the clear, and a sensitive key without a value shows as "" and not as the
  // mask.
  Json manifest{{"userConfig",
                 {{{"key", "token"}, {"sensitive", true}},
                  {{"key", "region"}, {"sensitive", "true"}},
                  {{"key", "empty"}, {"sensitive", true}}}},
                {"skills", {"skills/s"}}};
  const Json files{
      {"skills/s/SKILL.md", "---\nname: s\n---\n"},
      {"hooks/hooks.json",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"notify","args":["--key=${user_config.token}"]}]}]}})"}};
  auto reply = install_market_entry(*rig.market, index_of({plugin_entry("kit", manifest, files)}), "demo",
                                    "plugin", "kit", {{"token", "s3cret"}, {"region", "north"}});
  ASSERT_TRUE(reply) << reply.error();

  EXPECT_EQ(plugin_config_view(*rig.market, "kit")["values"],
            Json::parse(R"({"token":"******","region":"north","empty":""})"));
  const auto settings = plugin_config_path(*rig.market, "kit");
  EXPECT_EQ(settings, rig.dir.path() / "plugin-config" / "kit.json");
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(rig.plugin_dir("kit") / "config.json"), 0600u);
  // The copy in the plug-in's directory holds the secret unmasked, which is why its mode is
  // checked too. "empty" was never supplied and is not written.
  EXPECT_EQ(read_file(rig.plugin_dir("kit") / "config.json"),
            R"({"values":{"region":"north","token":"s3cret"}})");
  EXPECT_EQ(read_plugin_config(*rig.market, "kit").at("token"), "s3cret");

  // Loading replaces the placeholder in the hook's arguments with the stored secret, not with its
  // mask.
  const auto hooks =
      load_plugin_hooks({"kit", rig.plugin_dir("kit"), read_plugin_config(*rig.market, "kit"), {}});
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks.front().args, std::vector<std::string>{"--key=s3cret"});

  // The view file goes with the directory; the settings file is still written first.
  std::filesystem::remove_all(rig.plugin_dir("kit"));
  const auto saved = save_plugin_config(*rig.market, "kit", {{"token", "x"}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写插件配置视图失败：")) << saved.error();
  // A failed save can still have changed the settings: the new token is already stored although
  // the call returned an error.
  EXPECT_EQ(read_plugin_config(*rig.market, "kit").at("token"), "x");
}

TEST(PluginSettings, ChangedSettingsReachTheConnectorsAndKeepTheirLogIn) {
  InstallRig rig;
  ASSERT_TRUE(install_market_entry(*rig.market, index_of({kit_plugin()}), "demo", "plugin", "kit",
                                   {{"token", "old"}}));
  // The added Cookie header stands for a log-in made after the install. It is in the connector's
  // own configuration and not in the plug-in's manifest, so rebuilding the connector from the
  // manifest alone would lose it.
  auto web = rig.hub->user_connector_config("web").value();
  std::get<mcp::HttpTransport>(web.transport).headers["Cookie"] = "sid=1";
  ASSERT_TRUE(rig.hub->update_user_connector("web", web));

  EXPECT_EQ(set_plugin_config(*rig.market, "none", {}).error(), "插件「none」未安装或缺清单文件");
  // A form sent back unchanged carries the mask. Storing it literally would destroy the secret, so
  // "old" has to survive.
  ASSERT_TRUE(set_plugin_config(*rig.market, "kit", {{"token", "******"}}));
  EXPECT_EQ(read_plugin_config(*rig.market, "kit").at("token"), "old");
  ASSERT_TRUE(set_plugin_config(*rig.market, "kit", {{"token", "n3w"}}));
  EXPECT_EQ(read_plugin_config(*rig.market, "kit").at("token"), "n3w");
  const auto local = rig.hub->user_connector_config("local").value();
  // The connector's arguments are expanded again from the new settings, with no reinstall.
  EXPECT_EQ(std::get<mcp::StdioTransport>(local.transport).args, std::vector<std::string>{"--token=n3w"});
  const auto kept = rig.hub->user_connector_config("web").value();
  EXPECT_EQ(std::get<mcp::HttpTransport>(kept.transport).headers.at("Cookie"), "sid=1");

  EXPECT_EQ(set_market_plugin_enabled(*rig.market, "none", false).error(),
            "installed.json 无 plugin「none」登记");
  ASSERT_TRUE(set_market_plugin_enabled(*rig.market, "kit", false));
  EXPECT_FALSE(rig.records().front().enabled);
}

TEST(PluginSettings, ManifestLookupAndLogInPage) {
  InstallRig rig;
  const auto dir = rig.plugin_dir("kit");
  EXPECT_FALSE(load_plugin_manifest(*rig.market, "kit"));
  write_file(dir / ".claude-plugin" / "plugin.json",
             R"({"authorize_url":5,"login_url":"https://l.example/"})");
  // The numeric authorize_url is passed over and login_url is used.
  EXPECT_TRUE(plugin_auth_url(*rig.market, "kit"));
  write_file(dir / "zel-plugin" / "plugin.json",
             R"({"authorize_url":"  ","login_url":"https://l.example/"})");
  // Now zel-plugin/plugin.json takes precedence over the .claude-plugin file, which is still
  // there. Its authorize_url is text but blank, and that hides login_url instead of falling back
  // to it.
  EXPECT_FALSE(plugin_auth_url(*rig.market, "kit"));
  write_file(dir / "zel-plugin" / "plugin.json", "[1]");
  // Any JSON that parses is returned, even an array, so callers cannot count on getting an object.
  EXPECT_EQ(load_plugin_manifest(*rig.market, "kit"), Json::parse("[1]"));
  write_file(dir / "zel-plugin" / "plugin.json", "{broken");
  // A broken manifest in the preferred place gives no result; the readable .claude-plugin file is
  // not tried instead.
  EXPECT_FALSE(load_plugin_manifest(*rig.market, "kit"));
  // The capital M, the dot and the capital P each become "-" in the file name.
  EXPECT_EQ(plugin_config_path(*rig.market, "My.Plugin").filename(), "-y--lugin.json");
}

TEST(InstallRecords, ReinstallMovesTheRecordToTheEndAndClearRewritesTheFile) {
  InstallRig rig;
  write_file(
      rig.market->installed_path(),
      R"({"installed":[{"type":1,"name":"x"},{"type":"skill","name":"a","market":"m"},{"type":"plugin","name":"a"}]})");
  ASSERT_TRUE(save_install_record(*rig.market, {"demo", "connector", "c", "1.0.0"}, true));
  // The old skill "a" from market "m" is removed and the new record goes last. The plug-in also
  // named "a" stays, because records are matched by type and name together.
  ASSERT_TRUE(save_install_record(*rig.market, {"demo2", "skill", "a", "2.0.0"}, false));
  auto records = rig.records();
  // Plug-in "a", connector "c" and skill "a" remain; the record whose type is a number is lost at
  // the first rewrite.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, "plugin");
  EXPECT_EQ(records[2].market, "demo2");
  EXPECT_FALSE(records[2].enabled);
  EXPECT_EQ(market_install_info(*rig.market, "skill", "a"), "demo2");
  const std::string text = read_file(rig.market->installed_path());
  EXPECT_EQ(text.find("\"type\": 1"), std::string::npos);
  EXPECT_NE(text.find("{\n  \"installed\": [\n    {\n      \"type\": \"plugin\""), std::string::npos) << text;

  ASSERT_TRUE(clear_install_record(*rig.market, "skill", "a"));
  // Clearing a record that does not exist counts as success and leaves the other two alone.
  ASSERT_TRUE(clear_install_record(*rig.market, "skill", "none"));
  EXPECT_EQ(rig.records().size(), 2u);

  // A configuration directory that is gone fails with the fixed texts.
  std::filesystem::remove_all(rig.config);
  EXPECT_EQ(save_install_record(*rig.market, {"m", "skill", "b", "1"}, true).error(),
            "安装内容已写入本机，但安装记录保存失败，请重试安装");
  // No record "b" exists, yet this fails: clearing writes the file back even when there is nothing
  // to remove.
  EXPECT_EQ(clear_install_record(*rig.market, "skill", "b").error(), "安装记录清除失败，请重试卸载");
}

TEST(InstallRecords, PackagePathsAreCheckedBeforeAnythingIsWritten) {
  // An empty message means the path is accepted. "a:b" is refused as a drive prefix just like
  // "C:x", and "aux.txt" shows that an extension does not lift the ban on a reserved Windows name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "空路径"},
      {"/etc/x", "「/etc/x」是绝对路径"},
      {"\\x", "「\\x」是绝对路径"},
      {"C:x", "「C:x」含盘符/UNC 前缀"},
      {"a/../b", "「a/../b」含非法路径段（.. / 根等）"},
      {"aux.txt", "「aux.txt」段「aux.txt」是 Windows 保留名"},
      {"a:b", "「a:b」含盘符/UNC 前缀"},
      {"docs/guide/intro.md", ""},
  };
  for (const auto& [path, message] : cases) {
    const auto checked = check_relative_entry_path(path);
    EXPECT_EQ(checked ? "" : checked.error(), message) << path;
  }
  InstallRig rig;
  const auto entries =
      index_of({plugin_entry("kit", {{"skills", {"skills/s"}}}, {{"skills/s/SKILL.md", "x"}})});
  MarketEntry bad = entries.at(0);
  // The entry keeps its valid SKILL.md beside the bad key. The plug-in directory must still not
  // appear, so the keys are checked before the first file is written.
  bad.payload["files"]["../escape.md"] = "x";
  EXPECT_EQ(install_plugin_entry(*rig.market, bad, {}).error(),
            "条目「kit」文件键非法：「../escape.md」含非法路径段（.. / 根等）");
  EXPECT_FALSE(std::filesystem::exists(rig.plugin_dir("kit")));
}

}  // namespace
}  // namespace agent::app::plugin_settings_test
