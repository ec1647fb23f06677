// Importing packages from disk installs them through the market's install steps as entries of
// market "local".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/market/market_install_rig.hpp"
#include "agent/app/market/package_import_apply.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/office/office_fixtures.hpp"

namespace agent::app::package_import_apply_test {
namespace {

using base::Json;
using install_rig::InstallRig;

// Builds expert and plugin archives on disk, imports them through the apply functions, and checks
// both the JSON reply and what was left behind. The expert must be readable from the registry; the
// plugin must have an install record and its files in place. A missing archive must come back as
// an error.
TEST(PackageImport, ApplyInstallsExpertAndPluginAsLocalEntries) {
  InstallRig rig;
  // The profile carries no id or name, so the name "analyst" in the reply and the registry comes
  // from the archive's meta.json.
  const Json expert = {
      {"format", "zel-expert-bundle/1"}, {"type", "expert"}, {"profile", {{"prompt", "数字说话"}}}};
  const auto expert_zip = rig.dir.path() / "analyst.zip";
  office_test::write_zip(expert_zip,
                         {{"zel-expert/expert.json", expert.dump()},
                          {"meta.json", R"({"name":"analyst","display_name":"分析师","version":"1.1.0"})"}});
  auto expert_reply = import_expert_apply(*rig.market, expert_zip, {}, {});
  ASSERT_TRUE(expert_reply) << expert_reply.error();
  // "refs" is copied from the reply itself, so its presence is required but its content is not
  // compared.
  EXPECT_EQ(*expert_reply, (Json{{"ok", true},
                                 {"type", "expert"},
                                 {"name", "analyst"},
                                 {"version", "1.1.0"},
                                 {"display_name", "分析师"},
                                 {"refs", expert_reply->at("refs")}}));
  const auto stored = get_user_expert(*rig.experts, "analyst");
  // Two layers are tested: the lookup succeeded, and it found an expert.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->prompt, "数字说话");

  const auto plugin_zip = rig.dir.path() / "demo.zip";
  // Everything sits below "pkg/", so the importer has to find that root; the installed skill path
  // checked below no longer contains it.
  office_test::write_zip(plugin_zip,
                         {{"pkg/zel-plugin/plugin.json", R"({"name":"demo","skills":["skills/s"]})"},
                          {"pkg/skills/s/SKILL.md", "---\nname: s\ndescription: d\n---\nbody"},
                          {"pkg/meta.json", R"({"display_name":"演示"})"}});
  auto plugin_reply = import_plugin_apply(*rig.market, plugin_zip, {});
  ASSERT_TRUE(plugin_reply) << plugin_reply.error();
  EXPECT_EQ(plugin_reply->at("ok"), true);
  EXPECT_EQ(plugin_reply->at("display_name"), "演示");
  const auto records = rig.records();
  // Both imports have run, yet there is one record, the plugin's: the expert import adds none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "plugin");
  EXPECT_EQ(records[0].market, "local");
  EXPECT_TRUE(std::filesystem::exists(rig.plugin_dir("demo") / "skills" / "s" / "SKILL.md"));

  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(import_plugin_apply(*rig.market, rig.dir.path() / "missing", {})
                .error()
                .rfind("插件包不存在或不可读：", 0),
            0u);
}

}  // namespace
}  // namespace agent::app::package_import_apply_test
