// The connector hub: the one owner of the agent's MCP servers ("connectors"). It keeps their
// configuration in three layers — the user layer of mcp.json (the only one it saves), the plug-in
// layer (created empty and never filled; consulted in its place all the same) and the workspace
// layer of the trusted workspaces — with one live record per connector touched, and announces
// every status change on the agent event bus under the topic "mcp".
//
// A name is looked up in the user layer, then the plug-in layer, then the workspace layer; the first
// layer that has it decides. Lists and views walk all three, each in byte order of the names.
//
// Locks: each table has its own, held briefly and never across a wait. Where several are held they
// are taken in the order "servers lock", "cfg lock", "plugin entries lock", "ws entries lock"; the
// tool registry's lock is never taken under a hub lock, and no event is published under one. The
// only slow step under a lock is the save of mcp.json under "cfg lock", so two saves never
// interleave and the file always holds one whole state of the user layer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/connectors/connector_links.hpp"
#include "agent/app/connectors/connector_state.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "agent/mcp/token_store.hpp"
#include "base/async.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;
class BrowserLoginTable;

// A connector of the workspace layer: its entry (source always "ws") and the path of the
// workspace it came from, as the workspace scope gives it.
struct WorkspaceConnectorEntry {
  mcp::McpServerEntry entry;
  std::string ws_root;
  bool operator==(const WorkspaceConnectorEntry&) const = default;
};

// Whether a connector's new entry points its log-in elsewhere: another transport or address, or
// other log-in settings. A log-in started for the old entry is withdrawn then.
bool login_target_changed(const mcp::McpServerEntry& before, const mcp::McpServerEntry& after);

// Who holds a taken name: the source of the deciding layer's entry (none for one added by hand).
struct ConnectorOwner {
  std::optional<std::string> source;
  bool operator==(const ConnectorOwner&) const = default;
};

// Connects one connector: its live record, tools and status. Started as a task of its own.
using ConnectorConnect = std::function<boost::asio::awaitable<void>(std::shared_ptr<McpHub>, std::string)>;

// "mcp.json 载入失败（设置页可见详情）：" + the loader's text: the start goes on without the file.
std::string mcp_load_warning(std::string_view error);

class McpHub {
 public:
  // The builder's first two steps: the hub, then its user layer; a load failure is logged as
  // mcp_load_warning and the hub goes on with an empty user layer.
  static std::shared_ptr<McpHub> open(std::filesystem::path config_path,
                                      const std::filesystem::path& data_root, ToolRegistry tools);

  // `config_path`: mcp.json; the token store keeps mcp-auth.json in `data_root`. Touches no file.
  McpHub(std::filesystem::path config_path, const std::filesystem::path& data_root, ToolRegistry tools);
  McpHub(const McpHub&) = delete;
  McpHub& operator=(const McpHub&) = delete;
  // Takes the connectors' tools out of the shared registry and aborts their notification tasks,
  // so that no live session (nor its server process) outlives the hub.
  ~McpHub();

  const std::filesystem::path& config_path() const { return config_path_; }
  mcp::TokenStore& token_store() { return token_store_; }
  const ToolRegistry& tool_registry() const { return tool_registry_; }
  // Pending OAuth authorisation-code log-ins, behind "auth lock".
  mcp::PendingLoginTable& pending_oauth_logins() { return auth_; }
  // Pending browser and cookie log-ins, behind "logins lock".
  BrowserLoginTable& browser_logins() { return *logins_; }
  // The per-connector locks, pending disconnects and notification tasks of the connection runs.
  ConnectorLinks& connector_links() { return links_; }

  // --- configuration layers -------------------------------------------------------------------

  // The effective entry: user, then plug-in, then workspace layer.
  std::optional<mcp::McpServerEntry> resolve_connector_config(std::string_view name) const;
  // Whether the name is taken, and the source of the deciding entry.
  std::optional<ConnectorOwner> find_connector_entry(std::string_view name) const;
  // The user layer's entry alone.
  std::optional<mcp::McpServerEntry> user_connector_config(std::string_view name) const;
  // The enabled names of the user, plug-in and workspace layers, in that order, each by name; a
  // name enabled in two layers is listed twice.
  std::vector<std::string> enabled_connector_names() const;
  // (total, enabled) over the three layers.
  std::pair<std::uint64_t, std::uint64_t> connector_counts() const;
  // The user layer's file when it did not load in this run: its name and where it went (or will
  // go at the next save), for the connector list to say so.
  std::optional<base::SetAsideFile> user_file_set_aside() const;
  // The view of the deciding entry without its live state ("disabled", no error, no tools, no
  // "ws"); "config" holds the stored form in full when `reveal`, else the masked form.
  std::optional<base::Json> connector_detail(std::string_view name, bool reveal) const;

  // Each edit of the user layer saves the whole layer; a failed save leaves the edit in memory and
  // the file as it was.
  // The new entry's `enabled` (the caller connects when true).
  std::expected<bool, std::string> add_user_connector(std::string_view name,
                                                      const mcp::McpServerEntry& entry);
  // True when the stored or the new entry is enabled (the caller then disconnects, and connects
  // again when the new entry is enabled).
  std::expected<bool, std::string> update_user_connector(std::string_view name,
                                                         const mcp::McpServerEntry& entry);
  // Live record, tools and tokens are left to the caller.
  std::expected<void, std::string> remove_user_connector(std::string_view name);
  // The plug-in layer's entry (not saved), else the user layer's (saved); workspace connectors are
  // switched in their workspace's own file.
  std::expected<void, std::string> set_connector_enabled(std::string_view name, bool enabled);
  // Replaces the plug-in layer. Plug-in connectors are installed into the user layer, so nothing
  // in the application fills this layer; it is here for the layer's readers to be exercised.
  void replace_plugin_layer(mcp::McpConfig entries);

  // --- start-up -------------------------------------------------------------------------------

  // Replaces the user layer by mcp.json (a missing file is empty) and makes a live record for each
  // of its names. On a read or parse failure the loader's text is returned and the hub is left as
  // it was; the damaged file is then set aside as "mcp.json.bad" before the first save writes a
  // new one, so a hand-written file is never overwritten by the next edit.
  std::expected<void, std::string> load_user_connectors();

  // Set once by the builder; statuses are announced from then on.
  void set_event_bus(EventBus bus);
  // Where the hub's tasks run and the routine that connects one connector; set once. Without it
  // the hub connects nothing in the background.
  void attach_runtime(base::Executor executor, ConnectorConnect connect);
  // The attached runtime's executor; nothing before attach_runtime.
  std::optional<base::Executor> runtime_executor() const;
  // What a workspace connector's tool runs before each call: the builder's check that refreshes
  // the workspace scope when a trusted plug-in changed since the last refresh. Empty until set.
  using ScopeCheck = std::function<boost::asio::awaitable<void>()>;
  void set_ws_scope_check(ScopeCheck check);
  ScopeCheck ws_scope_check() const;
  // What a workspace connector's connection asks before it starts the connector (at start-up, a
  // retry, a reconnect): the refusal when the connector, or a file it runs, is no longer trusted as
  // it stands now. Empty until set.
  using EntryCheck = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string name)>;
  void set_ws_entry_check(EntryCheck check);
  EntryCheck ws_entry_check() const;

  // Starts one task that starts a connection task for every name of enabled_connector_names, in
  // order, awaiting none. Without an attached runtime: a warning, and nothing is connected.
  static void start_background(const std::shared_ptr<McpHub>& hub);
  // Starts a background connection run on a strand of its own on `executor`, recorded in the
  // connector links while it runs so a shutdown can cancel it. Once the shutdown has begun the run
  // is not started.
  static void spawn_connect_run(const std::shared_ptr<McpHub>& hub, const base::Executor& executor,
                                boost::asio::awaitable<void> run);
  // The same for a run its caller waits for (a request that connects): it ends when the run ends,
  // or at once, without starting it, once the shutdown has begun.
  static boost::asio::awaitable<void> await_connect_run(std::shared_ptr<McpHub> hub, base::Executor executor,
                                                        boost::asio::awaitable<void> run);
  // A connection task for the name (the caller has checked that it is enabled).
  static void connect_in_background(const std::shared_ptr<McpHub>& hub, std::string name);
  // set_connector_enabled(name, true), then a connection task for the name.
  static std::expected<void, std::string> enable_connector_and_connect(const std::shared_ptr<McpHub>& hub,
                                                                       std::string_view name);

  // --- workspace layer ------------------------------------------------------------------------

  // Replaces the workspace layer (every entry's source becomes "ws"; a later pair of a name
  // replaces an earlier). Live records of names that left the layer are dropped, unless the user
  // or plug-in layer has the name (the record is then that connector's); new names get one.
  // Answers the names new to the layer and enabled, in list order.
  std::vector<std::string> set_workspace_connectors(
      std::vector<std::pair<std::string, WorkspaceConnectorEntry>> connectors);
  std::optional<std::string> ws_connector_root(std::string_view name) const;
  // The names of the workspace layer, by name.
  std::vector<std::string> workspace_connector_names() const;
  bool has_workspace_connectors() const;

  // --- live records, statuses and views -------------------------------------------------------

  // Names of the live records that hold a client, by name; the status is not consulted.
  std::vector<std::string> connected_connector_names() const;
  // {"name": "<connector>:<prompt>", "server", "prompt", "description"} for each prompt of each
  // "connected" connector, connectors by name, prompts in the server's order; a JSON array, as the
  // slash menu takes it.
  base::Json mcp_prompts_for_slash() const;
  // A copy of the live record.
  std::optional<ConnectorState> connector_state(std::string_view name) const;
  // Changes the live record (made when missing) under "servers lock"; `change` must not block.
  void update_connector_state(std::string_view name, const std::function<void(ConnectorState&)>& change);
  // Changes the live record only when there is one; false when there is none.
  bool update_existing_connector_state(std::string_view name,
                                       const std::function<void(ConnectorState&)>& change);
  // Forgets the live record (a removed connector).
  void drop_live_record(std::string_view name);

  // Records the status in the live record (made when missing) and announces it. A "connected"
  // status with no warnings keeps the stored ones; the event carries the caller's list.
  void set_connector_status(std::string_view name, ConnectorStatus status, std::optional<std::string> error,
                            std::vector<std::string> warnings, std::uint64_t tools_count);
  // Announces without recording; nothing before the bus is set.
  void emit_connector_status(std::string_view name, ConnectorStatus status, std::optional<std::string> error,
                             std::uint64_t tools_count, std::vector<std::string> warnings) const;
  // The same with a status word of its own ("login_timeout"), never recorded.
  void emit_status_word(std::string_view name, std::string status, std::optional<std::string> error,
                        std::uint64_t tools_count, std::vector<std::string> warnings) const;

  // One view per configured connector: user, then plug-in, then workspace layer (with "ws").
  std::vector<base::Json> list_connector_views() const;
  // False only for a workspace connector's tool seen from a turn outside that workspace (a turn
  // without a workspace included). The workspace is compared by canonical_path_string.
  bool tool_visible_in_workspace(std::string_view tool_name,
                                 const std::optional<std::string>& workspace) const;

 private:
  // Saves the user layer; "cfg lock" held. A file that failed to load is set aside first.
  std::expected<void, std::string> save_user_layer_locked();
  static void spawn_connect(const std::shared_ptr<McpHub>& hub, std::string name);
  ConnectorState& live_record_locked(std::string_view name);

  const std::filesystem::path config_path_;
  mcp::TokenStore token_store_;
  const ToolRegistry tool_registry_;

  mutable std::mutex bus_lock_;  // the set-once event bus slot
  std::optional<EventBus> event_bus_;
  mutable std::mutex runtime_lock_;  // the set-once runtime slot
  std::optional<std::pair<base::Executor, ConnectorConnect>> runtime_;
  mutable std::mutex scope_check_lock_;  // the workspace scope check's slot
  ScopeCheck ws_scope_check_;
  EntryCheck ws_entry_check_;  // under scope_check_lock_

  mutable std::mutex cfg_lock_;  // "cfg lock"
  mcp::McpConfig cfg_;
  std::optional<std::string> damaged_user_file_;       // why mcp.json did not load; under "cfg lock"
  std::optional<base::SetAsideFile> user_file_aside_;  // what became of it; under "cfg lock"
  mutable std::shared_mutex plugin_entries_lock_;      // "plugin entries lock"
  mcp::McpConfig plugin_entries_;
  mutable std::shared_mutex ws_entries_lock_;  // "ws entries lock"
  std::map<std::string, WorkspaceConnectorEntry> ws_entries_;
  mutable std::shared_mutex servers_lock_;  // "servers lock"
  std::map<std::string, ConnectorState, std::less<>> servers_;
  mcp::PendingLoginTable auth_;                // "auth lock" inside
  std::unique_ptr<BrowserLoginTable> logins_;  // "logins lock" inside
  ConnectorLinks links_;
};

}  // namespace agent::app
