// The list view rows: tools, workspace plug-ins with their digest trust, workspace connectors and
// experts, the built-in agent filter, and the connector digest pairs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/list_views.hpp"
#include "base/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::list_views_test {
namespace {

namespace fs = std::filesystem;

// The tests here fill the source records in memory, turn them into rows and compare most results
// as serialized text, so member order, null members and default values are pinned along with the
// content. The connector helper gives each record a made-up digest, so no trust store takes part
// in the connector rows. The plug-in test is the one that needs a trust store on disk and a
// computed digest. Experts and plug-ins get paths below a temporary directory, because their rows
// carry a workspace path.
std::string text(const Json& value) { return base::write_json_value(value); }

// The transport and the approval keep their defaults, which is why the connector rows below show
// stdio with an empty command and "on-request". The digest is built from c.name because the
// parameter has already been moved from.
WorkspaceConnector connector(std::string name, std::optional<std::string> description, bool enabled,
                             bool trusted) {
  WorkspaceConnector c;
  c.name = std::move(name);
  c.digest = "d-" + c.name;
  c.trusted = trusted;
  c.entry.enabled = enabled;
  c.entry.description = std::move(description);
  return c;
}

TEST(ListViews, ToolRowsRepeatTheNameAndKeepTheOrder) {
  EXPECT_EQ(text(tool_spec_rows({ToolSpec{"fs_read", "读文件", {}, Json::object(), false},
                                 ToolSpec{"grep", "", {}, Json::object(), true}})),
            R"([{"id":"fs_read","name":"fs_read","title":"fs_read","description":"读文件"},)"
            R"({"id":"grep","name":"grep","title":"grep","description":""}])");
  // No tools gives an empty array, not null.
  EXPECT_EQ(text(tool_spec_rows({})), "[]");
}

TEST(ListViews, BuiltinRowsKeepOnlyTheBuiltins) {
  AgentSpec general;
  general.name = "general-purpose";
  general.builtin = true;
  AgentSpec custom;
  // The builtin flag is left at its default here, and that alone must keep this spec out of the
  // rows.
  custom.name = "writer";
  const Json rows = builtin_agent_rows({general, custom});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "general-purpose");
  // An agent without a model still has the member, with null as its value.
  EXPECT_EQ(rows[0]["model"], nullptr);
}

TEST(ListViews, ConnectorRowsAndPairs) {
  std::vector<WorkspaceConnector> connectors = {connector("search", "搜索", true, true),
                                                connector("files", std::nullopt, false, false)};
  EXPECT_EQ(text(ws_connector_rows(connectors)),
            R"([{"name":"search","enabled":true,"digest":"d-search","trusted":true,"description":"搜索",)"
            R"("run":{"type":"stdio","command":"","args":[],"env":[]},"approval":"on-request"},)"
            R"({"name":"files","enabled":false,"digest":"d-files","trusted":false,"description":null,)"
            R"("run":{"type":"stdio","command":"","args":[],"env":[]},"approval":"on-request"}])");
  // The pairs are not filtered: "files" is switched off and untrusted and is still paired with its
  // digest.
  EXPECT_EQ(connector_digest_pairs(connectors),
            (std::vector<std::pair<std::string, std::string>>{{"search", "d-search"}, {"files", "d-files"}}));
}

TEST(ListViews, ExpertEntriesCarryTheCanonicalRoot) {
  test_support::TempDir dir;
  fs::create_directories(dir / "ws" / "sub");
  ExpertEntry good;
  good.profile.id = "analyst";
  good.profile.name = "分析师";
  good.profile.avatar = "a.png";
  good.profile.description = "d";
  ExpertEntry broken;
  broken.profile.id = "broken";
  // An entry with a reason in this field is listed all the same, with its empty profile members as
  // empty strings; the good entry shows null here.
  broken.invalid = "不是专家包清单（format/type 不符）";
  // The root is passed below as ws/sub/.. and must come out as the path of ws itself.
  const std::string ws = canonical_path_string(dir / "ws");
  EXPECT_EQ(text(workspace_entries_to_json({good, broken}, dir / "ws" / "sub" / "..")),
            R"([{"id":"analyst","name":"分析师","avatar":"a.png","description":"d","invalid":null,"ws":")" +
                ws +
                R"("},{"id":"broken","name":"","avatar":"","description":"","invalid":)"
                R"("不是专家包清单（format/type 不符）","ws":")" +
                ws + R"("}])");
}

TEST(ListViews, PluginRowsAreTrustedOnlyForTheirCurrentDigest) {
  test_support::TempDir dir;
  const TrustStore trust(dir / "trust.json");
  WorkspacePlugin plugin;
  plugin.name = "kit";
  plugin.dir = dir / "ws" / ".agents" / "plugins" / "kit";
  plugin.workspace_root = (dir / "ws").string();
  // The version is a number here, and the row shows an empty string for it; the string "2.0.0"
  // further down is shown as it is.
  plugin.manifest = Json{{"name", "kit"}, {"version", 2}, {"description", "工具包"}};
  const std::string digest = ws_plugin_digest(plugin);

  Json rows = ws_plugin_entries_json({plugin}, trust);
  EXPECT_EQ(
      text(rows),
      R"([{"name":"kit","dir":")" + plugin.dir.string() + R"(","ws":")" + plugin.workspace_root +
          R"(","digest":")" + digest +
          R"(","trusted":false,"version":"","description":"工具包","mcp":[],"hooks":[],"commands":[],"agents":[],"skills":[]}])");
  ASSERT_TRUE(trust_store_add(trust, {digest}));
  // The same plug-in record now reads as trusted, since the digest is looked up in the store when
  // the rows are built.
  EXPECT_EQ(ws_plugin_entries_json({plugin}, trust)[0]["trusted"], true);

  // Both copies keep the name and the folder of the trusted plug-in. One changes the hooks text
  // and the other the manifest, and each change alone is enough to lose the trust.
  WorkspacePlugin changed = plugin;
  changed.hooks_json = R"({"hooks":{}})";
  WorkspacePlugin renamed = plugin;
  renamed.manifest["version"] = "2.0.0";
  rows = ws_plugin_entries_json({changed, renamed}, trust);
  EXPECT_EQ(rows[0]["trusted"], false);
  EXPECT_EQ(rows[1]["trusted"], false);
  EXPECT_EQ(rows[1]["version"], "2.0.0");
  EXPECT_NE(rows[0]["digest"], digest);
}

}  // namespace
}  // namespace agent::app::list_views_test
