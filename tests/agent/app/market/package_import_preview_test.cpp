// The previews shown before an import: what is installed under the package's name, the summary and
// the skipped files, with nothing written anywhere under the agent's data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/market/market.hpp"
#include "agent/app/market/package_import_preview.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/office/office_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::package_import_preview_test {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Collects the path of each file and folder below root. Two such sets compare equal when no path
// was added or removed; changed file contents do not show, since paths alone are stored. The
// iterator throws if root does not exist.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

// Members are initialised in declaration order, so dir has to come before data, and data before
// the market and registries built on paths below it. Destruction runs the other way, which keeps
// dir alive until those objects are gone.
struct PreviewRig {
  test_support::TempDir dir;
  fs::path data = dir / "data-root";
  Market market{data / "config", data / "data" / "skills", data / "plugins", data / "tmp"};
  std::shared_ptr<ExpertRegistry> experts = std::make_shared<ExpertRegistry>(data / "experts");
  std::shared_ptr<TeamRegistry> teams = std::make_shared<TeamRegistry>(data / "teams");

  // The body runs after the members are built. It makes the folder itself, so tree_of has a root
  // to walk even when a test writes nothing.
  PreviewRig() { fs::create_directories(data); }
};

// Smallest manifest both kinds of preview accept: the format string the reader insists on, the
// given type, and a non-blank prompt so that an expert does not fail for lack of a persona.
Json expert_package_manifest(std::string type) {
  return {{"format", "zel-expert-bundle/1"}, {"type", std::move(type)}, {"profile", {{"prompt", "你好"}}}};
}

TEST(ImportPreview, ExpertShowsTheInstalledProfileOfItsOwnKind) {
  PreviewRig rig;
  const fs::path expert_zip = rig.dir / "writer.zip";
  office_test::write_zip(expert_zip, {{"zel-expert/expert.json", expert_package_manifest("expert").dump()},
                                      {"meta.json", R"({"name":"writer","version":"1.0.0"})"},
                                      {"cover.png", "p"}});
  // Has to run before attach_registries: without registries the preview answers with an error text
  // instead of reporting the package as not installed.
  EXPECT_EQ(import_expert_preview_build(rig.market, expert_zip).error(), "专家功能未就绪，请重启应用");
  rig.market.attach_registries(rig.experts, rig.teams);

  auto fresh = import_expert_preview_build(rig.market, expert_zip);
  ASSERT_TRUE(fresh) << fresh.error();
  // The key is present with a null value while the registry is still empty, so a caller can tell
  // "not installed" without testing for a missing key.
  EXPECT_TRUE(fresh->at("installed").is_null());
  EXPECT_EQ(fresh->at("skipped"), Json::array({"cover.png"}));
  // Compares the keys in iteration order. The expected list is not alphabetical, so the check
  // holds only while the Json type keeps insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : fresh->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "bundle_type", "name", "version", "display_name",
                                            "description", "icon", "author", "tags", "payload", "installed",
                                            "skipped", "digest"}));
  EXPECT_EQ(fresh->at("payload").at("bundle_type"), "expert");

  // The id equals the name in the zip's meta.json, and the display name differs from it, so the
  // match below can come from the id alone.
  ExpertProfile stored;
  stored.id = "writer";
  stored.name = "写手";
  stored.prompt = "p";
  ASSERT_TRUE(save_expert_bundle(*rig.experts, std::nullopt, stored));
  auto installed = import_expert_preview_build(rig.market, expert_zip);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->at("installed"), (Json{{"id", "writer"}, {"version", ""}}));

  // A team package is looked up among the teams only.
  const fs::path team_zip = rig.dir / "team.zip";
  // The team carries the same name as the expert just saved. A lookup that mixed the two kinds
  // would find that expert and fail the null check below.
  office_test::write_zip(team_zip, {{"zel-expert/expert.json", expert_package_manifest("team").dump()},
                                    {"meta.json", R"({"name":"writer"})"}});
  auto team = import_expert_preview_build(rig.market, team_zip);
  ASSERT_TRUE(team) << team.error();
  EXPECT_EQ(team->at("bundle_type"), "team");
  EXPECT_TRUE(team->at("installed").is_null());
}

TEST(ImportPreview, PluginShowsTheInstalledCopyAndTouchesNoInstallDirectory) {
  PreviewRig rig;
  // Both records are named demo and the skill comes first, so a lookup by name without type would
  // report version 5 instead of 0.9.0.
  test_support::write_file(rig.data / "config" / "installed.json",
                           R"({"installed":[{"type":"skill","name":"demo","version":"5","market":"local"},
                               {"type":"plugin","name":"demo","version":"0.9.0","market":"zel-official"}]})");
  const fs::path zip = rig.dir / "demo.zip";
  office_test::write_zip(zip,
                         {{"zel-plugin/plugin.json", R"({"name":"demo","version":"1.0.0","skills":["s"]})"},
                          {"s/SKILL.md", "---\nname: s\n---\nbody"}});
  // Taken after installed.json is written, so the setup's own files are in both snapshots and a
  // difference can come only from the preview.
  const auto before = tree_of(rig.data);
  auto preview = import_plugin_preview_build(rig.market, zip);
  ASSERT_TRUE(preview) << preview.error();
  // An imported package belongs to the market "local", while this record names another one, hence
  // same_market is false.
  EXPECT_EQ(preview->at("installed"),
            (Json{{"version", "0.9.0"}, {"market", "zel-official"}, {"same_market", false}}));
  EXPECT_EQ(preview->at("skipped"), Json::array());
  EXPECT_EQ(preview->at("category"), "");
  EXPECT_TRUE(preview->at("payload").is_object());
  EXPECT_EQ(tree_of(rig.data), before);

  // Replaces the record under a market object that has already served one preview. The next result
  // must follow the new file, so the list cannot be kept from the first read.
  test_support::write_file(
      rig.data / "config" / "installed.json",
      R"({"installed":[{"type":"plugin","name":"demo","version":"1.0.0","market":"local"}]})");
  EXPECT_EQ(import_plugin_preview_build(rig.market, zip)->at("installed").at("same_market"), true);
  test_support::write_file(rig.dir / "x.rar", "x");
  EXPECT_EQ(import_plugin_preview_build(rig.market, rig.dir / "x.rar").error(), "请选择 zip 格式的插件包");
}

}  // namespace
}  // namespace agent::app::package_import_preview_test
