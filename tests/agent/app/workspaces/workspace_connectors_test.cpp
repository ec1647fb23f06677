// A registered workspace's own connectors: the digest each is trusted by, the file and the trust
// store as the workbench edits them, the save of one connector, and the connector hub's workspace
// layer as the scope refresh fills it from trusted connectors of a real MCP server over stdio.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/workspace_connector_save.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/ws_scope.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "crypto/sha256.hpp"
#include "workspace_rig.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using hub_test::http_entry;
using hub_test::stdio_entry;
using test_support::read_file;
using test_support::write_file;

// Trust is not written in the connector file: it is a digest over the workspace path, the
// connector's name and its entry, kept in a separate store. The tests therefore write the file,
// load it to learn the digests, change the store, and load again to see the effect. The scope
// refresh then hands the trusted connectors to the hub, replacing what its workspace layer held
// before. The scope tests use a hub without a runtime, so nothing starts; the live ones attach a
// runtime and must wait for a connection to settle before they look at its tools or process.
std::string sha256_text(std::string_view text) {
  return base::hex_encode(crypto::sha256(base::as_bytes(text)));
}

std::string entry_json(const mcp::McpServerEntry& entry) { return base::json::encode(entry); }

std::string connectors_json(const mcp::McpConfig& config) { return base::json::encode(config); }

// Marks each name with "+" when trusted and "-" when not, so {"a-", "b+"} states order and trust
// in one comparison.
std::vector<std::string> names_of(const std::vector<WorkspaceConnector>& connectors) {
  std::vector<std::string> names;
  for (const auto& connector : connectors) names.push_back(connector.name + (connector.trusted ? "+" : "-"));
  return names;
}

TEST(WorkspaceConnectors, DigestHashesTheEntryInTheStoredOrderWithTheLastMemberMovedForward) {
  struct Case {
    const char* what;
    mcp::McpServerEntry entry;
    // The entry as it is hashed: the switch and the source are absent, and so are optional members
    // that are not set.
    std::string entry_text;
  };
  mcp::McpServerEntry plain = http_entry("https://x.test/mcp");
  mcp::McpServerEntry described = stdio_entry("run", {"-q"}, {{"K", "v"}});
  described.timeout_secs = 9;
  described.description = "说明";
  // The last stored member stands at the front of the hashed text. In the first case that is
  // "tools". In the second a description follows "tools" in the stored order, so the description
  // moves to the front and "tools" stays at the end.
  const std::vector<Case> cases = {
      {"http without optional members", plain,
       R"({"tools":{"allow":[],"deny":[]},"type":"http","url":"https://x.test/mcp","headers":{},"approval":"on-request"})"},
      {"stdio with a time-out and a description", described,
       R"({"description":"说明","type":"stdio","command":"run","args":["-q"],"env":{"K":"v"},"approval":"on-request","timeout_secs":9,"tools":{"allow":[],"deny":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hashed text is spelled out by hand because its exact bytes matter: another member order
    // or an added space would give new digests, and those already in a trust store would no longer
    // match.
    const std::string expected =
        sha256_text(R"({"kind":"mcp","ws":"/w","name":"名","entry":)" + c.entry_text + "}");
    EXPECT_EQ(connector_trust_digest("/w", "名", c.entry), expected);
    // Switching it off and giving it a source keep the digest.
    mcp::McpServerEntry switched = c.entry;
    switched.enabled = false;
    switched.source = "plugin:p:x";
    EXPECT_EQ(connector_trust_digest("/w", "名", switched), expected);
    // The workspace path and the name are hashed too, so trust given to a connector does not carry
    // over to another folder or to a renamed copy.
    EXPECT_NE(connector_trust_digest("/v", "名", c.entry), expected);
    EXPECT_NE(connector_trust_digest("/w", "名2", c.entry), expected);
  }
}

class WorkspaceConnectorsFiles : public ::testing::Test {
 protected:
  // Must stay the first member, since the initializers of the next two use it and members are
  // built in order of declaration.
  test_support::TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  TrustStore trust_{dir_.path() / "security" / kWorkspaceMcpTrustFile};

  void SetUp() override { fs::create_directories(ws_); }
  // Writes the file directly, past ws_mcp_update, so nothing in it becomes trusted.
  void write_connectors(const std::string& text) { write_file(ws_mcp_path(ws_), text); }
};

TEST_F(WorkspaceConnectorsFiles, ReadsMissingEmptyDamagedAndValidFiles) {
  // A missing file is a success holding nothing, which keeps it apart from a file that cannot be
  // read or parsed.
  auto missing = read_ws_mcp_json(ws_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(ws_mcp_load(trust_, ws_).empty());

  struct Case {
    const char* text;
    const char* error_prefix;
  };
  // An empty file is damaged, not empty of connectors; text after the object and an unknown
  // transport type fail the same way.
  for (const Case& c : {Case{"", "空间连接器文件解析失败："}, Case{"{} x", "空间连接器文件解析失败："},
                        Case{R"({"a":{"type":"ftp"}})", "空间连接器文件解析失败："}}) {
    SCOPED_TRACE(c.text);
    write_connectors(c.text);
    auto read = read_ws_mcp_json(ws_);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
    // Loading hides the reason and gives an empty list for a damaged file as for a missing one;
    // the reason comes from read_ws_mcp_json.
    EXPECT_TRUE(ws_mcp_load(trust_, ws_).empty());
  }
  fs::remove(ws_mcp_path(ws_));
  // A folder in the file's place fails at reading, not at parsing, and so has a different message.
  fs::create_directories(ws_mcp_path(ws_));
  auto unreadable = read_ws_mcp_json(ws_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取空间连接器文件失败：")) << unreadable.error();
  // The folder is empty, so this removes it and makes room for a real file.
  fs::remove(ws_mcp_path(ws_));

  // Given with b first, listed with a first; the indexes below rely on that order.
  write_connectors(connectors_json({{"b", stdio_entry("b")}, {"a", http_entry("https://a.test")}}));
  const auto listed = ws_mcp_load(trust_, ws_);
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"a-", "b-"}));
  ASSERT_TRUE(trust_store_add(trust_, {listed[1].digest}));
  EXPECT_EQ(names_of(ws_mcp_load(trust_, ws_)), (std::vector<std::string>{"a-", "b+"}));
  // The digest is made from the canonical workspace path, not from the path as it was passed in.
  EXPECT_EQ(listed[0].digest,
            connector_trust_digest(canonical_path_string(ws_), "a", http_entry("https://a.test")));
}

TEST_F(WorkspaceConnectorsFiles, UpdateTrustsNewNamesForgetsRemovedOnesAndLeavesChangedOnesUntrusted) {
  // No file exists yet, so "a" is a new name and is trusted by the update itself.
  ASSERT_TRUE(ws_mcp_update(trust_, ws_, {{"a", http_entry("https://a.test")}}));
  auto first = ws_mcp_load(trust_, ws_);
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"a+"}));

  // Changing a URL untrusts; a new name is trusted; switching off keeps the trust.
  ASSERT_TRUE(
      ws_mcp_update(trust_, ws_, {{"a", http_entry("https://changed.test")}, {"b", stdio_entry("b")}}));
  EXPECT_EQ(names_of(ws_mcp_load(trust_, ws_)), (std::vector<std::string>{"a-", "b+"}));
  EXPECT_TRUE(trust_store_contains(trust_, first[0].digest));
  ASSERT_TRUE(
      ws_mcp_update(trust_, ws_, {{"a", http_entry("https://a.test", {}, false)}, {"b", stdio_entry("b")}}));
  EXPECT_EQ(names_of(ws_mcp_load(trust_, ws_)), (std::vector<std::string>{"a+", "b+"}));

  // Taken before the update empties the file, since afterwards there is no entry left to compute
  // it from.
  const std::string b_digest = ws_mcp_load(trust_, ws_)[1].digest;
  ASSERT_TRUE(ws_mcp_update(trust_, ws_, {}));
  // Removing the last connector leaves an empty object behind, not a missing file.
  EXPECT_EQ(read_file(ws_mcp_path(ws_)), "{}");
  EXPECT_FALSE(trust_store_contains(trust_, b_digest));

  // A refused entry and an `.agents` that is a file change neither the file nor the store.
  const auto stored = trust_store_read(trust_);
  // The space in the name fails validation, which has to come before the file is written.
  auto refused = ws_mcp_update(trust_, ws_, {{"bad name", stdio_entry("x")}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("bad name"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(ws_mcp_path(ws_)), "{}");
  const fs::path other = dir_.path() / "other";
  // With a plain file named .agents the connector folder cannot be made, and the store must not
  // gain a digest for a connector that was not written.
  write_file(other / ".agents", "a file");
  auto blocked = ws_mcp_update(trust_, other, {{"c", stdio_entry("c")}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建目录失败：")) << blocked.error();
  EXPECT_EQ(trust_store_read(trust_), stored);
}

TEST_F(WorkspaceConnectorsFiles, TrustTakesOnlyThisWorkspacesCurrentDigestsAndDistrustAnyGiven) {
  // Both workspaces declare the same connector, so the digests can differ by the folder alone.
  const mcp::McpConfig same = {{"a", stdio_entry("a")}};
  const fs::path twin = dir_.path() / "twin";
  fs::create_directories(twin);
  write_connectors(connectors_json(same));
  write_file(ws_mcp_path(twin), connectors_json(same));
  const std::string mine = ws_mcp_load(trust_, ws_)[0].digest;
  const std::string theirs = ws_mcp_load(trust_, twin)[0].digest;
  ASSERT_NE(mine, theirs);
  // The same folder written another way has the same digest.
  EXPECT_EQ(ws_mcp_load(trust_, ws_ / "." / ".." / "ws")[0].digest, mine);

  // Another workspace's digest or a stale one trusts nothing, and says so.
  EXPECT_EQ(ws_mcp_set_trust(trust_, ws_, {theirs, "stale"}, true),
            std::unexpected(std::string(kStaleConnectorTrust)));
  // One stale digest refuses the whole list: the valid one beside it is not trusted either, as the
  // empty store shows.
  EXPECT_EQ(ws_mcp_set_trust(trust_, ws_, {mine, "stale"}, true),
            std::unexpected(std::string(kStaleConnectorTrust)));
  EXPECT_TRUE(trust_store_read(trust_).empty());
  // The same digest given twice is stored once.
  ASSERT_TRUE(ws_mcp_set_trust(trust_, ws_, {mine, mine}, true));
  EXPECT_EQ(trust_store_read(trust_), (std::vector<std::string>{mine}));
  // Distrusting a digest that is not in the store succeeds and changes nothing.
  ASSERT_TRUE(ws_mcp_set_trust(trust_, ws_, {"not-there"}, false));
  EXPECT_EQ(trust_store_read(trust_), (std::vector<std::string>{mine}));
  ASSERT_TRUE(ws_mcp_set_trust(trust_, ws_, {mine}, false));
  EXPECT_TRUE(trust_store_read(trust_).empty());

  fs::remove_all(trust_.path().parent_path());
  // A plain file in place of the security folder keeps the store from being written. The digest is
  // a current one, so the failure comes from storing it and not from the stale check.
  write_file(trust_.path().parent_path(), "not a directory");
  auto unwritable = ws_mcp_set_trust(trust_, ws_, {mine}, true);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("创建安全目录失败：")) << unwritable.error();
}

class WorkspaceConnectorsSave : public workspace_rig::LoadedWorkspaceRig {
 protected:
  // Builds a new value on each call, so a test can break one copy without touching the others. The
  // refresh only counts, which shows whether a save got as far as refreshing.
  WorkspaceConnectorServices services() {
    WorkspaceConnectorServices s;
    s.registry = registry_.get();
    s.trust = trust_;
    s.refresh_scope = [this] { ++refreshes_; };
    return s;
  }
  std::string ws_root() const { return default_folder().string(); }
  // No value means that there is no file, which differs from a file with empty content.
  std::optional<std::string> stored_file() const {
    if (!fs::exists(ws_mcp_path(default_folder()))) return std::nullopt;
    return read_file(ws_mcp_path(default_folder()));
  }

  // Initialized while the fixture is constructed, before SetUp runs, so root() has to be usable by
  // then.
  TrustStore trust_{root() / "security" / kWorkspaceMcpTrustFile};
  int refreshes_ = 0;
};

TEST_F(WorkspaceConnectorsSave, RefusesWithoutWritingAnything) {
  const base::Json good = base::Json::parse(entry_json(stdio_entry("run")));
  WorkspaceConnectorServices no_registry = services();
  no_registry.registry = nullptr;
  WorkspaceConnectorServices no_service = services();
  no_service.trust.reset();
  // A folder the registry does not know; it must not gain an .agents folder from a refused save.
  const std::string unregistered = outside("plain").string();

  struct Case {
    const char* what;
    WorkspaceConnectorServices services;
    std::string root;
    base::Json config;
    std::string name;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"folder not registered", services(), unregistered, good, "a", "目标位置不是已登记的工作空间"},
      {"blank root", services(), "  ", good, "a", "目标位置不是已登记的工作空间"},
      {"no registry", no_registry, ws_root(), good, "a", "工作空间不可用"},
      {"no workspace connector service", no_service, ws_root(), good, "a",
       "空间连接器功能未就绪，请重启应用"},
      {"array", services(), ws_root(), base::Json::array(), "a", "配置非法："},
      {"string", services(), ws_root(), base::Json("x"), "a", "配置非法："},
      {"name refused", services(), ws_root(), good, "a b", "配置未通过校验：名称「a b」"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = save_workspace_connector(c.config, c.services, c.root, c.name);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, AppErrorKind::BadRequest);
    EXPECT_TRUE(saved.error().text.starts_with(c.error)) << saved.error().text;
    // No file exists at the start of the loop, so a write by any of the cases would show up here.
    EXPECT_FALSE(stored_file());
    EXPECT_FALSE(fs::exists(fs::path(unregistered) / ".agents"));
  }
  // Valid JSON, but an array where an object of connectors is expected. The save must leave it
  // alone, because writing over it would lose what it could not read.
  write_file(ws_mcp_path(default_folder()), "[1]");
  auto damaged = save_workspace_connector(good, services(), ws_root(), "a");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text.starts_with("空间连接器文件解析失败：")) << damaged.error().text;
  EXPECT_EQ(stored_file(), "[1]");
  // Covers all the refusals above, the damaged file included: none of them may refresh the scope.
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(WorkspaceConnectorsSave, KeepsTheStoredSwitchDropsTheSourceTrustsANewNameAndRefreshes) {
  // Stored as switched off, and written directly, so it has no trust.
  write_file(ws_mcp_path(default_folder()), connectors_json({{"old", stdio_entry("run", {}, {}, false)}}));
  // The incoming entry brings a new argument and a plug-in source. The argument must be stored,
  // the source dropped, and the stored switch kept.
  base::Json config =
      base::Json::parse(entry_json(hub_test::with_source(stdio_entry("run", {"-v"}), "plugin:p:old")));
  ASSERT_TRUE(save_workspace_connector(config, services(), ws_root(), "old"));
  // There is no stored switch for a new name, so the one in the given config counts.
  base::Json fresh = base::Json::parse(entry_json(stdio_entry("new", {}, {}, false)));
  ASSERT_TRUE(save_workspace_connector(fresh, services(), ws_root(), "new"));
  EXPECT_EQ(refreshes_, 2);

  auto stored = read_ws_mcp_json(default_folder());
  // Both levels need checking: the read may have failed, and a successful read may hold no file.
  ASSERT_TRUE(stored && *stored);
  const mcp::McpServerEntry& old = (**stored).at("old");
  EXPECT_FALSE(old.enabled);
  EXPECT_FALSE(old.source);
  EXPECT_EQ(std::get<mcp::StdioTransport>(old.transport).args, (std::vector<std::string>{"-v"}));
  EXPECT_FALSE((**stored).at("new").enabled);
  // The changed connector lost its trust (it had none); the new one is trusted at once.
  EXPECT_EQ(names_of(ws_mcp_load(trust_, default_folder())), (std::vector<std::string>{"new+", "old-"}));
}

class WorkspaceConnectorsScope : public workspace_rig::LoadedWorkspaceRig {
 protected:
  hub_test::HubRig hub_rig_;
  TrustStore trust_{root() / "security" / kWorkspaceMcpTrustFile};

  // Writes the file first, because the digests to trust come from loading it. Connectors that are
  // not named in the last argument stay in the file untrusted.
  void declare_trusted(const fs::path& dir, const mcp::McpConfig& config,
                       const std::vector<std::string>& trusted) {
    write_file(ws_mcp_path(dir), connectors_json(config));
    for (const auto& connector : ws_mcp_load(trust_, dir)) {
      if (std::ranges::find(trusted, connector.name) != trusted.end()) {
        ASSERT_TRUE(trust_store_add(trust_, {connector.digest}));
      }
    }
  }
};

TEST_F(WorkspaceConnectorsScope,
       EachDirectoryGivesItsTrustedFileConnectorsThenItsPluginsAndNothingStartsWithoutARuntime) {
  // A second registered folder, collected after the default workspace.
  const fs::path local = outside("code");
  ASSERT_TRUE(registry_->add_local_workspace_entry(local.string(), std::nullopt));
  // "u" is declared without trust and must not reach the hub.
  declare_trusted(default_folder(), {{"a", stdio_entry("a")}, {"u", stdio_entry("u")}}, {"a"});
  declare_trusted(local, {{"b", stdio_entry("b")}}, {"b"});

  WsScopeSinks sinks;
  sinks.connectors.hub = hub_rig_.hub;
  sinks.connectors.trust = trust_;
  // Gives each folder a connector of the same name but with its own root text, so the root that
  // remains tells which folder won.
  sinks.connectors.plugin_connectors = [](const fs::path& dir) {
    return WorkspaceConnectorList{
        hub_test::HubRig::ws("p:x", stdio_entry("x"), "plugin@" + dir.filename().string())};
  };
  ws_scope_collect_dirs(registry_.get(), sinks);
  // The rig keeps its own pointer to the hub, so this reference stays valid after the sinks drop
  // theirs below.
  McpHub& hub = *hub_rig_.hub;
  EXPECT_EQ(hub.workspace_connector_names(), (std::vector<std::string>{"a", "b", "p:x"}));
  EXPECT_EQ(hub.ws_connector_root("a"), canonical_path_string(default_folder()));
  EXPECT_EQ(hub.ws_connector_root("b"), canonical_path_string(local));
  // The later directory's plug-in connector of the same name replaces the earlier one.
  EXPECT_EQ(hub.ws_connector_root("p:x"), "plugin@code");
  ASSERT_TRUE(hub.connector_state("a"));
  EXPECT_EQ(hub.connector_state("a")->status, std::nullopt);  // never started
  EXPECT_FALSE(hub.connector_state("a")->client);

  // Without the trust store only plug-in connectors take part; without a hub nothing changes.
  sinks.connectors.trust.reset();
  // The refresh replaces the layer and does not add to it, so "a" and "b" disappear.
  ws_scope_collect_dirs(registry_.get(), sinks);
  EXPECT_EQ(hub.workspace_connector_names(), (std::vector<std::string>{"p:x"}));
  EXPECT_FALSE(hub.connector_state("a"));
  sinks.connectors.hub.reset();
  // The registry is null as well, so this call must cope with both missing.
  ws_scope_collect_dirs(nullptr, sinks);
  EXPECT_EQ(hub.workspace_connector_names(), (std::vector<std::string>{"p:x"}));
}

// The hub's workspace layer over a real server: the registry's default workspace declares it.
class WorkspaceConnectorsLive : public workspace_rig::LoadedWorkspaceRig {
 protected:
  void SetUp() override {
    LoadedWorkspaceRig::SetUp();
    if (HasFatalFailure()) return;
    // Has to come before the first refresh: a hub without a runtime lists its connectors but does
    // not start them.
    hub().attach_runtime(rig_.runtime.executor(), &connect_connector);
    // The empty last member means no plug-in connectors, so what reaches the hub comes from the
    // connector file.
    sinks_.connectors = WsScopeConnectorSinks{rig_.hub, trust_, {}};
  }

  McpHub& hub() { return *rig_.hub; }
  // Here the refresh is the real one and the hub is passed along, so saving or switching a
  // connector acts on live connections.
  WorkspaceConnectorServices services() {
    return WorkspaceConnectorServices{registry_.get(), trust_,
                                      [this] { ws_scope_collect_dirs(registry_.get(), sinks_); }, rig_.hub};
  }
  // Extra arguments go to the end of the command line and change the digest, while the program and
  // the script stay the same.
  static mcp::McpServerEntry fixture(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {hub_test::sdk_fixture_script(), "grow"};
    for (auto& arg : extra) args.push_back(std::move(arg));
    return stdio_entry(hub_test::node_program(), std::move(args));
  }
  // Changes the file and nothing else; the hub learns of it at the next refresh.
  void declare(const mcp::McpConfig& config) {
    write_file(ws_mcp_path(default_folder()), connectors_json(config));
  }
  // Computed from the file as it stands now, so call it after declare. It gives an empty string
  // when no connector has that name.
  std::string digest_of(const std::string& name) {
    for (const auto& connector : ws_mcp_load(trust_, default_folder()))
      if (connector.name == name) return connector.digest;
    return {};
  }
  bool has_tool(std::string_view name) { return hub().tool_registry().get_tool(name) != nullptr; }
  // Returns once no connection run of the connector holds its lock (a run announces "connected"
  // a moment before it ends).
  void wait_idle(const std::string& name) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine keeps its own
    // copies and does not depend on the closure, which is a temporary.
    rig_.run([](std::shared_ptr<McpHub> hub, std::string connector) -> boost::asio::awaitable<void> {
      auto lock = hub->connector_links().connector_lock(connector);
      // Waits here while a connection run holds the lock; the guard lets go of it when the
      // coroutine ends.
      base::AsyncLock held = co_await lock->lock();
    }(rig_.hub, name));
  }

  hub_test::ConnectRig rig_;
  TrustStore trust_{root() / "security" / kWorkspaceMcpTrustFile};
  WsScopeSinks sinks_;
};

TEST_F(WorkspaceConnectorsLive, OnlyTrustedConnectorsConnectAndAChangedFileIsUntrustedAndClosed) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  declare({{"fx", fixture()}});
  // The connector is declared but not trusted, so the refresh leaves it out and the hub does not
  // know its name.
  services().refresh_scope();
  EXPECT_FALSE(hub().has_workspace_connectors());
  EXPECT_FALSE(hub().connector_state("fx"));

  // Trusting connects it: once from the refresh (new to the layer), once from the switch.
  ASSERT_TRUE(ws_mcp_set_trust(trust_, default_folder(), {digest_of("fx")}, true));
  apply_workspace_connector_changes({"fx"}, services(), true);
  // The two equal waits answer the two connection runs.
  ASSERT_TRUE(rig_.wait_status("fx", "connected"));
  ASSERT_TRUE(rig_.wait_status("fx", "connected"));
  wait_idle("fx");
  EXPECT_TRUE(has_tool("mcp_fx_alpha"));
  EXPECT_EQ(hub().ws_connector_root("fx"), canonical_path_string(default_folder()));
  // Read while the connector is connected, since the hub no longer has it by the time the process
  // is checked at the end.
  const int pid = hub_test::server_pid_of(hub(), "fx");
  ASSERT_GT(pid, 0);

  // Another argument: a new digest, so the refresh takes the connector out and closes it.
  declare({{"fx", fixture({"--changed"})}});
  services().refresh_scope();
  // Checked without waiting: the connector and its tools are out of the hub when the refresh
  // returns.
  EXPECT_FALSE(hub().has_workspace_connectors());
  EXPECT_FALSE(has_tool("mcp_fx_alpha"));
  EXPECT_EQ(names_of(ws_mcp_load(trust_, default_folder())), (std::vector<std::string>{"fx-"}));
  // Leaving the layer must also end the server's process group, not just hide its tools.
  EXPECT_TRUE(hub_test::group_ends(pid));
}

TEST_F(WorkspaceConnectorsLive, ASavedConnectorConnectsAndDistrustOrSwitchingOffDisconnects) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const base::Json config = base::Json::parse(entry_json(fixture()));
  // No separate trust step is needed: the save trusts a new name and its refresh connects it.
  ASSERT_TRUE(save_workspace_connector(config, services(), default_folder().string(), "fy"));
  ASSERT_TRUE(rig_.wait_status("fy", "connected"));
  wait_idle("fy");
  EXPECT_TRUE(has_tool("mcp_fy_alpha"));

  // Switched off in the file (the digest stays): the switch disconnects it.
  mcp::McpServerEntry off = fixture();
  // The switch is not part of the digest, so the connector stays trusted and stays in the layer
  // with the status "disabled".
  off.enabled = false;
  declare({{"fy", off}});
  apply_workspace_connector_changes({"fy"}, services(), false);
  ASSERT_TRUE(rig_.wait_status("fy", "disabled"));
  EXPECT_FALSE(has_tool("mcp_fy_alpha"));
  EXPECT_TRUE(hub().has_workspace_connectors());

  // On again, then distrusted: the refresh closes it before the switch runs.
  declare({{"fy", fixture()}});
  apply_workspace_connector_changes({"fy"}, services(), true);
  ASSERT_TRUE(rig_.wait_status("fy", "connected"));
  // The next step takes the connector away, so the run that connected it is waited out first.
  wait_idle("fy");
  ASSERT_TRUE(has_tool("mcp_fy_alpha"));
  ASSERT_TRUE(ws_mcp_set_trust(trust_, default_folder(), {digest_of("fy")}, false));
  apply_workspace_connector_changes({"fy"}, services(), false);
  // Unlike the switched-off case, distrust takes the connector out of the layer, so there is no
  // "disabled" status to wait for.
  EXPECT_FALSE(has_tool("mcp_fy_alpha"));
  EXPECT_FALSE(hub().has_workspace_connectors());
}

}  // namespace
}  // namespace agent::app
