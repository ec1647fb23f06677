// The connector hub's configuration layers: lookups across the user, plug-in and workspace layers,
// the edits of the user layer and its file, loading mcp.json (a damaged one set aside before the
// first save), and the background start through the connect routine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "mcp_hub_rig.hpp"
#include "support/log_capture.hpp"

namespace agent::app::hub_test {
namespace {

namespace fs = std::filesystem;

// Checks how the hub merges its three configuration layers, which edits reach mcp.json and which
// connectors a background start hands over. Entries go in through the user edits,
// replace_plugin_layer and set_workspace_connectors; only the user layer is saved. Saved files are
// mostly compared with what write_mcp_config gives for the expected layer, so these tests depend
// on the content and not on the exact JSON layout. The start tests attach a recorder in place of
// the real connect routine, so no server is launched.
std::string unknown(const std::string& name) { return "未知连接器：「" + name + "」"; }

TEST(McpHubLayers, LookupsTakeTheUserThenPluginThenWorkspaceEntry) {
  HubRig rig;
  auto& hub = *rig.hub;
  // Each command spells the layer and the name it was stored under, so the resolved command shows
  // which layer won. For example, pw is in the plug-in and the workspace layer and must resolve to
  // plugin-pw.
  ASSERT_TRUE(hub.add_user_connector("both", stdio_entry("user-both")));
  ASSERT_TRUE(hub.add_user_connector("uw", with_source(stdio_entry("user-uw"), "market:m:uw")));
  ASSERT_TRUE(hub.add_user_connector("off", stdio_entry("user-off", {}, {}, false)));
  hub.replace_plugin_layer(
      {{"both", stdio_entry("plugin-both")}, {"pw", with_source(stdio_entry("plugin-pw"), "p")}});
  hub.set_workspace_connectors(
      {HubRig::ws("uw", stdio_entry("ws-uw"), "/w"), HubRig::ws("pw", stdio_entry("ws-pw"), "/w"),
       HubRig::ws("w", stdio_entry("ws-w"), "/w"), HubRig::ws("off", stdio_entry("ws-off"), "/w")});

  struct Case {
    std::string name;
    std::optional<std::string> command;  // of the resolved entry
    // The outer optional is empty when no entry is found, the inner one when the entry has no
    // source. "both" is found without a source; "none" is not found.
    std::optional<std::optional<std::string>> owner;
    bool in_user;
  };
  const std::vector<Case> cases = {
      {"both", "user-both", std::optional<std::string>{}, true},
      {"uw", "user-uw", std::optional<std::string>{"market:m:uw"}, true},
      {"pw", "plugin-pw", std::optional<std::string>{"p"}, false},
      {"w", "ws-w", std::optional<std::string>{"ws"}, false},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = hub.resolve_connector_config(c.name);
    ASSERT_EQ(resolved.has_value(), c.command.has_value());
    if (resolved) {
      EXPECT_EQ(std::get<mcp::StdioTransport>(resolved->transport).command, *c.command);
    }
    const auto owner = hub.find_connector_entry(c.name);
    ASSERT_EQ(owner.has_value(), c.owner.has_value());
    if (owner) {
      EXPECT_EQ(owner->source, *c.owner);
    }
    // This lookup reads the user layer alone: "w" resolves through the workspace layer above but
    // gives nothing here.
    EXPECT_EQ(hub.user_connector_config(c.name).has_value(), c.in_user);
  }
  // A workspace entry's source is "ws" whatever it carried.
  EXPECT_EQ(hub.resolve_connector_config("w")->source, "ws");

  // Names enabled in two layers come twice; the disabled user "off" is left out, its workspace
  // twin is listed.
  EXPECT_EQ(hub.enabled_connector_names(),
            (std::vector<std::string>{"both", "uw", "both", "pw", "off", "pw", "uw", "w"}));
  // The total comes first, then the enabled ones. Entries are counted per layer, duplicates
  // included: 3 user, 2 plug-in and 4 workspace entries make 9, and only the user's "off" is
  // disabled, which leaves 8.
  EXPECT_EQ(hub.connector_counts(), (std::pair<std::uint64_t, std::uint64_t>{9, 8}));
}

TEST(McpHubEdits, AddSavesTheLayerAndRefusesATakenNameWithTheFileUnchanged) {
  HubRig rig;
  auto& hub = *rig.hub;
  hub.set_workspace_connectors({HubRig::ws("shared", stdio_entry("ws-cmd"), "/w")});

  // A name only the workspace layer has may be added; the user entry then wins the lookups.
  ASSERT_EQ(hub.add_user_connector("shared", stdio_entry("user-cmd", {}, {}, false)), false);
  // The user entry hides the workspace one even though it is disabled and the other is enabled.
  // Lookups go by layer, not by the enabled flag.
  EXPECT_EQ(std::get<mcp::StdioTransport>(hub.resolve_connector_config("shared")->transport).command,
            "user-cmd");
  ASSERT_EQ(hub.add_user_connector("web", http_entry("https://example.com/mcp")), true);
  const std::string saved = read_file(rig.config_file);
  EXPECT_EQ(saved, mcp::write_mcp_config({{"shared", stdio_entry("user-cmd", {}, {}, false)},
                                          {"web", http_entry("https://example.com/mcp")}}));
  // The file must have exactly read and write for its owner; a single bit for the group or others
  // breaks the equality.
  EXPECT_EQ(fs::status(rig.config_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(hub.add_user_connector("web", stdio_entry("other")).error(),
            "同名连接器已存在：「web」，名称不可改，请先删除再新建");
  EXPECT_EQ(read_file(rig.config_file), saved);
  // A refused entry leaves the layer and the file alone, with the check's own text.
  const auto bad = hub.add_user_connector("fresh", stdio_entry("  "));
  EXPECT_EQ(bad.error(), "fresh: command 不能为空");
  EXPECT_FALSE(hub.user_connector_config("fresh"));
  EXPECT_EQ(read_file(rig.config_file), saved);
}

TEST(McpHubEdits, UnknownNamesAnswerTheUnknownTextBeforeAnyCheck) {
  HubRig rig;
  auto& hub = *rig.hub;
  hub.set_workspace_connectors({HubRig::ws("wsonly", stdio_entry("c"), "/w")});
  // The empty command would fail the entry check too. Getting the unknown-name text shows that the
  // name is looked up first.
  EXPECT_EQ(hub.update_user_connector("ghost", stdio_entry("")).error(), unknown("ghost"));
  EXPECT_EQ(hub.remove_user_connector("ghost").error(), unknown("ghost"));
  // "wsonly" does exist, but in the workspace layer, which these edits cannot change, so it is
  // answered like a name nobody has.
  EXPECT_EQ(hub.set_connector_enabled("wsonly", false).error(), unknown("wsonly"));
  EXPECT_EQ(hub.update_user_connector("wsonly", stdio_entry("c")).error(), unknown("wsonly"));
  // None of the refused edits may create the file.
  EXPECT_FALSE(fs::exists(rig.config_file));
}

TEST(McpHubEdits, UpdateAnswersWhetherTheConnectorMustBeReconnected) {
  struct Case {
    bool stored_enabled;
    bool new_enabled;
    bool answer;
  };
  // The answer is true where the stored or the new entry is enabled: a running connector has to be
  // closed, or a new one opened. Between two disabled entries there is nothing to do.
  for (const auto& c : std::vector<Case>{{true, false, true}, {false, true, true}, {false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.stored_enabled) + "->" + std::to_string(c.new_enabled));
    // A fresh rig for each case, so the file holds only this case's entry and can be compared
    // whole.
    HubRig rig;
    ASSERT_TRUE(rig.hub->add_user_connector("c", stdio_entry("old", {}, {}, c.stored_enabled)));
    EXPECT_EQ(rig.hub->update_user_connector("c", stdio_entry("new", {}, {}, c.new_enabled)), c.answer);
    EXPECT_EQ(read_file(rig.config_file),
              mcp::write_mcp_config({{"c", stdio_entry("new", {}, {}, c.new_enabled)}}));
  }
  // An invalid replacement is refused and the stored entry stays.
  HubRig rig;
  ASSERT_TRUE(rig.hub->add_user_connector("c", stdio_entry("old")));
  EXPECT_EQ(rig.hub->update_user_connector("c", stdio_entry("")).error(), "c: command 不能为空");
  // The stored entry is compared as a whole, so a partly applied update would show.
  EXPECT_EQ(rig.hub->user_connector_config("c"), stdio_entry("old"));
}

TEST(McpHubEdits, SwitchingAndRemovingRewriteTheFile) {
  HubRig rig;
  auto& hub = *rig.hub;
  ASSERT_TRUE(hub.add_user_connector("a", stdio_entry("a")));
  hub.replace_plugin_layer({{"p", stdio_entry("p")}});
  ASSERT_TRUE(hub.set_connector_enabled("a", false));
  EXPECT_EQ(read_file(rig.config_file), mcp::write_mcp_config({{"a", stdio_entry("a", {}, {}, false)}}));
  // A plug-in layer entry is switched in memory only.
  ASSERT_TRUE(hub.set_connector_enabled("p", false));
  // The lookup sees the switched flag at once, while the file still lists only "a".
  EXPECT_EQ(hub.resolve_connector_config("p")->enabled, false);
  EXPECT_EQ(read_file(rig.config_file), mcp::write_mcp_config({{"a", stdio_entry("a", {}, {}, false)}}));
  ASSERT_TRUE(hub.remove_user_connector("a"));
  // Removing the last entry writes an empty object and does not delete the file.
  EXPECT_EQ(read_file(rig.config_file), "{}");
}

TEST(McpHubEdits, AFailedSaveKeepsTheEditInMemoryForTheNextSave) {
  HubRig rig;
  write_file(rig.root / "blocker", "a file where a directory should be");
  // The parent of this path is a regular file, so the save fails for every user, even one whom
  // permission bits would not stop.
  auto hub = std::make_shared<McpHub>(rig.root / "blocker" / "mcp.json", rig.root, ToolRegistry());
  const auto added = hub->add_user_connector("a", stdio_entry("a"));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  // The call reports the error but does not roll back, so memory is ahead of the file until a
  // later save succeeds.
  EXPECT_EQ(hub->user_connector_config("a"), stdio_entry("a"));
}

TEST(McpHubLoad, LoadedConnectorsGetLiveRecordsWithoutAStatus) {
  HubRig rig;
  write_file(rig.config_file, R"({"b": {"type": "stdio", "command": "b", "enabled": false},
                                   "a": {"type": "http", "url": "https://a.example/mcp"}})");
  // Has to exist before open(), whose warnings it is to catch. It stays in place for the second
  // open() below, so the last check covers both loads.
  test_support::LogCapture log;
  auto hub = McpHub::open(rig.config_file, rig.root, ToolRegistry());
  EXPECT_EQ(log.text().find("载入失败"), std::string::npos);
  EXPECT_EQ(hub->enabled_connector_names(), std::vector<std::string>{"a"});
  // Even the disabled "b" gets a record on loading. The missing status tells it apart from a
  // connector that was closed, which would read Disabled.
  const auto state = hub->connector_state("b");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->status);
  EXPECT_EQ(state->tools_count, 0u);

  // No file: an empty layer and no warning.
  HubRig empty;
  auto none = McpHub::open(empty.config_file, empty.root, ToolRegistry());
  EXPECT_EQ(none->connector_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(log.text().find("载入失败"), std::string::npos);
}

TEST(McpHubLoad, AnUnparsableFileIsSetAsideBeforeTheFirstSave) {
  HubRig rig;
  // This is valid JSON but an array, so a file of the wrong shape is treated like one that cannot
  // be parsed.
  const std::string hand_written = "[\"not\", \"an object\"]";
  write_file(rig.config_file, hand_written);
  test_support::LogCapture log;
  auto hub = McpHub::open(rig.config_file, rig.root, ToolRegistry());
  EXPECT_NE(log.text().find("mcp.json 载入失败（设置页可见详情）：mcp.json 解析失败："), std::string::npos);
  EXPECT_EQ(hub->connector_counts().first, 0u);
  EXPECT_EQ(read_file(rig.config_file), hand_written);  // nothing is written at start

  ASSERT_EQ(hub->add_user_connector("fresh", stdio_entry("fresh")), true);
  // The new file holds only the added entry; nothing of the damaged one is merged in.
  EXPECT_EQ(read_file(rig.config_file), mcp::write_mcp_config({{"fresh", stdio_entry("fresh")}}));
  EXPECT_EQ(fs::status(rig.config_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(rig.root / "config" / "mcp.json.bad"), hand_written);

  // Later saves leave the set-aside copy alone.
  ASSERT_TRUE(hub->remove_user_connector("fresh"));
  // This second save replaces a good file. Setting that one aside as well would overwrite the
  // user's text with the hub's own output.
  EXPECT_EQ(read_file(rig.root / "config" / "mcp.json.bad"), hand_written);
}

// Records the connect routine's calls; the test waits for them, never for time.
struct ConnectRecorder {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> names;

  // Returns a sorted copy, as connections may be recorded in any order. When the time runs out it
  // returns what has come so far, so the caller's comparison fails and the test does not hang.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    // The predicate is checked before sleeping, so calls recorded before this point are not
    // missed.
    arrived.wait_for(guard, std::chrono::seconds(90), [&] { return names.size() >= count; });
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

// The parameters are taken by value so that the coroutine frame owns them: it may run on the
// runtime long after the caller's arguments are gone.
boost::asio::awaitable<void> record_connect(std::shared_ptr<ConnectRecorder> recorder,
                                            std::shared_ptr<McpHub> hub, std::string name) {
  EXPECT_TRUE(hub);
  {
    std::lock_guard guard(recorder->lock);
    recorder->names.push_back(std::move(name));
  }
  // Notified after the guard's block has closed, so a woken waiter does not run straight into a
  // held lock.
  recorder->arrived.notify_all();
  co_return;
}

ConnectorConnect recording_routine(const std::shared_ptr<ConnectRecorder>& recorder) {
  // The lambda keeps a share of the recorder and is not a coroutine itself. It copies that share
  // into record_connect's frame, so a started coroutine does not depend on the lambda staying
  // alive.
  return [recorder](std::shared_ptr<McpHub> hub, std::string name) {
    return record_connect(recorder, std::move(hub), std::move(name));
  };
}

TEST(McpHubStart, BackgroundStartConnectsEveryEnabledNameOfEveryLayer) {
  HubRig rig;
  ASSERT_TRUE(rig.hub->add_user_connector("dup", stdio_entry("u")));
  ASSERT_TRUE(rig.hub->add_user_connector("off", stdio_entry("u", {}, {}, false)));
  ASSERT_TRUE(rig.hub->add_user_connector("on", stdio_entry("u")));
  rig.hub->set_workspace_connectors(
      {HubRig::ws("dup", stdio_entry("w"), "/w"), HubRig::ws("off", stdio_entry("w"), "/w")});

  base::Runtime runtime;
  auto recorder = std::make_shared<ConnectRecorder>();
  rig.hub->attach_runtime(runtime.executor(), recording_routine(recorder));
  McpHub::start_background(rig.hub);
  // "dup" is enabled in the user and the workspace layer and comes twice. "off" comes once, from
  // the workspace, as its user entry is disabled; with "on" that makes 4.
  EXPECT_EQ(recorder->wait_for(4), (std::vector<std::string>{"dup", "dup", "off", "on"}));

  // Switching a connector on saves it and connects it.
  ASSERT_TRUE(rig.hub->set_connector_enabled("on", false));
  // Only this call may add the fifth record. The switch to disabled just before it starts nothing,
  // or the list below would be longer.
  ASSERT_TRUE(McpHub::enable_connector_and_connect(rig.hub, "on"));
  EXPECT_EQ(recorder->wait_for(5), (std::vector<std::string>{"dup", "dup", "off", "on", "on"}));
  EXPECT_TRUE(rig.hub->user_connector_config("on")->enabled);
  EXPECT_EQ(McpHub::enable_connector_and_connect(rig.hub, "ghost").error(), unknown("ghost"));
  runtime.stop();
  runtime.join();
  // After the join no runtime thread can touch the names, so they are read without the lock. Still
  // 5 means that the refused "ghost" started nothing.
  EXPECT_EQ(recorder->names.size(), 5u);
}

TEST(McpHubStart, WithoutARuntimeTheStartOnlyWarns) {
  HubRig rig;
  ASSERT_TRUE(rig.hub->add_user_connector("on", stdio_entry("u")));
  test_support::LogCapture log;
  McpHub::start_background(rig.hub);
  // attach_runtime was not called, so there is no executor for the enabled connector: the start
  // logs this and returns.
  EXPECT_NE(log.text().find("no asynchronous runtime"), std::string::npos);
  // Nothing started: the name has no record or one without a status.
  const auto state = rig.hub->connector_state("on");
  EXPECT_TRUE(!state || !state->status);
}

TEST(McpHubPatterns, NameInListMatchesWholeNamesAndTrailingStarPrefixes) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool match;
  };
  // A star has meaning only as the last character: "read*" takes "read" itself and "read_file",
  // while "a*b" matches just that literal text. Letter case counts, a lone star takes even the
  // empty name, and an empty list matches nothing.
  const std::vector<Case> cases = {
      {{"*"}, "", true},
      {{"*"}, "anything", true},
      {{""}, "", true},
      {{""}, "x", false},
      {{"read*"}, "read", true},
      {{"read*"}, "read_file", true},
      {{"read*"}, "Read_file", false},
      {{"a*b"}, "a*b", true},
      {{"a*b"}, "axb", false},
      {{}, "x", false},
      {{"x", "y*"}, "yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::name_in_list(c.patterns, c.name), c.match);
  }
  using std::chrono::system_clock;
  // Fractions are cut, not rounded, so 100.9 s gives 100. A time before the epoch gives 0 and not
  // a negative number.
  EXPECT_EQ(mcp::unix_secs_at(system_clock::time_point(std::chrono::milliseconds(100900))), 100);
  EXPECT_EQ(mcp::unix_secs_at(system_clock::time_point(std::chrono::seconds(-5))), 0);
}

}  // namespace
}  // namespace agent::app::hub_test
