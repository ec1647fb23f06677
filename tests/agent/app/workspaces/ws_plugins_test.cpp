// Workspace plug-ins: the scan, the digest trust (an edit withdraws it), and what trusted plug-ins
// bring: hooks through the hook runner bound to their workspace, agents, connectors, commands.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/workbench/plugin_manifest_hooks.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "support/log_capture.hpp"

namespace agent::app::ws_plugins_test {
namespace {

using namespace plugin_test;

// Each test writes plug-ins into a temporary workspace, passes the digests of a scan to
// ws_plugin_set_trust, and checks what the workspace then contributes. The rig joins three parts
// over one market object: the plug-in folder under ws, the trust store, and a hook service reading
// its plug-in hooks from that market. Trust is tied to content, so digests have to be taken after
// the last write and before the grant. Hooks are observed by their effect, a shell command that
// appends to the trace file.
struct WorkspaceRig : PluginRig {
  fs::path ws = dir / "ws";
  fs::path trace = dir / "trace";
  std::shared_ptr<HooksService> hooks = std::make_shared<HooksService>(
      std::make_shared<MarketPluginHookSources>(market), data / "config" / "hooks.json",
      data / "security" / "workspace-hook-trust-v1.json");

  fs::path plugin(const std::string& name) { return ws / ".agents" / "plugins" / name; }
  void write_plugin(const std::string& name, const Json& manifest) {
    write_file(plugin(name) / "zel-plugin" / "plugin.json", manifest.dump());
  }
  // Scans again on each call, so after an edit it returns the digests of the new content, ready to
  // be trusted.
  std::vector<std::string> digests() {
    std::vector<std::string> out;
    for (const auto& found : scan_plugin_components(ws)) out.push_back(ws_plugin_digest(found));
    return out;
  }
  // True needs both an output from the dispatch and a trace file written by the command itself.
  // The old trace is removed first, since one left by an earlier trusted run would make a blocked
  // hook look as if it had run.
  bool hook_runs() {
    hooks->set_hook_workspace_dirs({ws});
    std::error_code ignored;
    fs::remove(trace, ignored);
    const auto outputs = hooks_test::run(
        hooks->dispatch_hook_event(canonical_path_string(ws), "PreToolUse", "t", Json::object()));
    return !outputs.empty() && fs::exists(trace);
  }
};

TEST(WorkspacePlugins, HooksRunOnlyWhileTheContentIsTrusted) {
  WorkspaceRig rig;
  rig.write_plugin("demo", {{"name", "demo"}});
  write_file(rig.plugin("demo") / "hooks" / "hooks.json",
             shell_hooks_file("echo ran >> " + rig.trace.string()));
  EXPECT_FALSE(rig.hook_runs());

  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, rig.digests(), true));
  EXPECT_TRUE(rig.hook_runs());
  ASSERT_EQ(collect_plugin_hooks(*rig.market, rig.ws).size(), 1u);
  // The hook carries the canonical path, the same form that hook_runs passes to the dispatch.
  EXPECT_EQ(collect_plugin_hooks(*rig.market, rig.ws)[0].workspace, canonical_path_string(rig.ws));

  // Only the manifest changes here and the hook file stays as it was, yet the grant is lost until
  // the new digest is trusted.
  rig.write_plugin("demo", {{"name", "demo"}, {"version", "2"}});
  EXPECT_FALSE(rig.hook_runs());
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, rig.digests(), true));
  EXPECT_TRUE(rig.hook_runs());

  // The reverse case: the manifest is untouched and only the hook file differs, so the digest must
  // cover that file as well.
  write_file(rig.plugin("demo") / "hooks" / "hooks.json",
             shell_hooks_file("echo edited >> " + rig.trace.string()));
  EXPECT_FALSE(rig.hook_runs());
}

TEST(WorkspacePlugins, TrustKeepsOnlyDigestsOfPluginsPresentNow) {
  WorkspaceRig rig;
  rig.write_plugin("b", {{"name", "b"}});
  rig.write_plugin("a", {{"name", "a"}});
  // Neither a plain file nor a folder without a manifest counts as a plug-in. Of the four entries
  // two are found, and "a" comes first although "b" was written first.
  write_file(rig.ws / ".agents" / "plugins" / "file.txt", "x");
  fs::create_directories(rig.plugin("empty"));
  // The capture has to exist before the scan, because the line about the skipped folder is logged
  // during it.
  test_support::LogCapture log;
  const auto found = scan_plugin_components(rig.ws);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "a");
  EXPECT_NE(log.text().find("空间插件「empty」缺包清单，跳过"), std::string::npos);
  EXPECT_EQ(ws_plugin_digest(found[0]).size(), 64u);
  EXPECT_NE(ws_plugin_digest(found[0]), ws_plugin_digest(found[1]));

  const TrustStore store(rig.market->plugin_trust_path());
  EXPECT_EQ(rig.market->plugin_trust_path(), rig.data / "security" / "workspace-plugin-trust-v1.json");
  // A digest of no plug-in present now (content changed since it was shown) trusts nothing of the
  // request, and says so.
  EXPECT_EQ(
      ws_plugin_set_trust(*rig.market, rig.ws, {std::string(64, '0'), ws_plugin_digest(found[1])}, true),
      std::unexpected(std::string(kStalePluginTrust)));
  // The second digest in the refused request was valid, but it was not stored either: a grant is
  // taken whole or not at all.
  EXPECT_TRUE(trust_store_read(store).empty());
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, {ws_plugin_digest(found[1])}, true));
  EXPECT_EQ(trust_store_read(store), std::vector<std::string>{ws_plugin_digest(found[1])});
  // Withdrawing is more lenient than granting: a digest that matches no plug-in is accepted and
  // leaves the stored one in place.
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, {std::string(64, '1')}, false));
  EXPECT_EQ(trust_store_read(store), std::vector<std::string>{ws_plugin_digest(found[1])});
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, {ws_plugin_digest(found[1])}, false));
  EXPECT_TRUE(trust_store_read(store).empty());
}

TEST(WorkspacePlugins, TrustedPluginsBringAgentsConnectorsAndCommands) {
  WorkspaceRig rig;
  // One usable connector, with its approval spelled with an underscore, and one of type "sse" that
  // is to be dropped without losing its neighbour.
  const Json servers = {{"search", {{"command", "srv"}, {"approval", "on_request"}}},
                        {"bad", {{"type", "sse"}, {"url", "http://x"}}}};
  rig.write_plugin("a", {{"name", "a"}, {"agents", {Json{{"id", "helper"}}}}, {"mcpServers", servers}});
  rig.write_plugin("b", {{"name", "b"}, {"mcpServers", {{"search", {{"url", "http://127.0.0.1:1/mcp"}}}}}});
  write_file(rig.plugin("a") / "commands" / "go.md", "---\nname: Go\ndescription: d\n---\nbody");
  EXPECT_TRUE(ws_plugin_agents(*rig.market, rig.ws).empty());
  ASSERT_TRUE(ws_plugin_set_trust(*rig.market, rig.ws, rig.digests(), true));

  const auto agents = ws_plugin_agents(*rig.market, rig.ws);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].ws, canonical_path_string(rig.ws));

  test_support::LogCapture log;
  const auto connectors = plugin_manifest_connectors(*rig.market, rig.ws);
  ASSERT_EQ(connectors.size(), 2u);
  // Both plug-ins call their connector "search"; the plug-in name in front keeps the two apart.
  EXPECT_EQ(connectors[0].first, "a:search");
  EXPECT_EQ(connectors[0].second.entry.approval, "on-request");
  EXPECT_EQ(connectors[1].first, "b:search");
  // Plug-in "b" states no approval and still gets "on-request", the same value that "on_request"
  // is turned into for "a".
  EXPECT_EQ(connectors[1].second.entry.approval, "on-request");
  EXPECT_NE(log.text().find("空间插件 a 连接器「bad」配置非法，跳过"), std::string::npos);

  const auto commands = ws_plugin_commands(*rig.market, rig.ws);
  ASSERT_EQ(commands.size(), 1u);
  // The command name comes from the file name go.md, not from "Go" in the front matter, which is
  // also cut from the body.
  EXPECT_EQ(commands[0].name, "go");
  EXPECT_EQ(commands[0].body, "body");
}

}  // namespace
}  // namespace agent::app::ws_plugins_test
