/*
 * Keeps the connectors' configuration in three layers (user, plug-in, workspace), their live
 * records, and the background runs that connect them. Lookups go through the layers in that order
 * and the first hit wins; only the user layer is written to disk, under its own lock. Where
 * several layer locks are held at once they are taken in the order cfg_, plugin, workspace.
 * load_user_connectors fills the user layer, attach_runtime must come before any connection can
 * start, and spawn_connect then turns a name into a cancellable run recorded in the connector
 * links.
 */
#include "agent/app/connectors/mcp_hub.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/browser_login_table.hpp"
#include "agent/app/connectors/connector_view.hpp"
#include "agent/app/core/name_lists.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace mcp_hub_detail {

inline constexpr base::Logger kLog{"agent::app::mcp_hub"};

std::string unknown_connector(std::string_view name) { return "未知连接器：「" + std::string(name) + "」"; }

// A template so that the same lookup serves const and changeable maps, each with its own iterator
// type; it builds an owned string as the key.
template <class Map>
auto find_name(Map& map, std::string_view name) {
  return map.find(std::string(name));
}

// Runs the connect routine of one connector; the routine is kept in this frame while it runs.
boost::asio::awaitable<void> run_connect(ConnectorConnect connect, std::shared_ptr<McpHub> hub,
                                         std::string name) {
  auto task = connect(std::move(hub), std::move(name));
  co_await std::move(task);
}

// The background start: one connection task per enabled name, none awaited.
boost::asio::awaitable<void> connect_enabled_connectors(std::shared_ptr<McpHub> hub,
                                                        void (*spawn)(const std::shared_ptr<McpHub>&,
                                                                      std::string)) {
  // The names are a copy taken under the configuration locks, which are free again before the
  // first run is started.
  const std::vector<std::string> names = hub->enabled_connector_names();
  for (const auto& name : names) spawn(hub, name);
  co_return;
}

// A connection run's record in the connector links, ended with the run's frame: also when the
// frame goes unfinished with its runtime, so that the record (whose handle holds a strand of that
// runtime) does not outlive it.
struct ConnectRunRecord {
  // Weak, so that a pending record does not keep the hub alive; when the hub is gone there is
  // nothing left to end.
  std::weak_ptr<McpHub> hub;
  std::uint64_t id;
  ConnectRunRecord(std::weak_ptr<McpHub> h, std::uint64_t i) : hub(std::move(h)), id(i) {}
  // Not copyable, because each copy's destructor would end the same run once more.
  ConnectRunRecord(const ConnectRunRecord&) = delete;
  ConnectRunRecord& operator=(const ConnectRunRecord&) = delete;
  ~ConnectRunRecord() {
    if (auto owner = hub.lock()) owner->connector_links().end_connect_run(id);
  }
};

boost::asio::awaitable<void> recorded_run(std::weak_ptr<McpHub> hub, std::uint64_t id,
                                          boost::asio::awaitable<void> run) {
  // A local of this frame, so its destructor runs whether the awaited run returns or throws.
  ConnectRunRecord record(std::move(hub), id);
  co_await std::move(run);
}

void log_task_end(std::string_view what, std::exception_ptr failure) {
  // A null pointer is the normal end of a task and is not logged.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Cancellation is an expected end and is logged as information only. This handler must stand
    // before the one for std::exception, which is a base of system_error and would catch it first.
    if (e.code() == boost::asio::error::operation_aborted) {
      kLog.info("connector task cancelled", {{"task", what}});
      return;
    }
    kLog.warn("connector task failed", {{"task", what}, {"error", e.what()}});
  } catch (const std::exception& e) {
    kLog.warn("connector task failed", {{"task", what}, {"error", e.what()}});
  } catch (...) {
    kLog.warn("connector task failed", {{"task", what}});
  }
}

}  // namespace mcp_hub_detail

// Tells whether a stored login still belongs to the entry: a change of transport kind, HTTP URL,
// oauth block or authorize_url counts. Headers, tool lists, time-outs or a stdio command do not,
// so editing those keeps the login.
bool login_target_changed(const mcp::McpServerEntry& before, const mcp::McpServerEntry& after) {
  const auto* was = std::get_if<mcp::HttpTransport>(&before.transport);
  const auto* now = std::get_if<mcp::HttpTransport>(&after.transport);
  if ((was == nullptr) != (now == nullptr)) return true;
  // After the test above both are HTTP or neither is, so checking one pointer is enough.
  if (was != nullptr && was->url != now->url) return true;
  return before.oauth != after.oauth || before.authorize_url != after.authorize_url;
}

std::string mcp_load_warning(std::string_view error) {
  return "mcp.json 载入失败（设置页可见详情）：" + std::string(error);
}

std::shared_ptr<McpHub> McpHub::open(std::filesystem::path config_path,
                                     const std::filesystem::path& data_root, ToolRegistry tools) {
  // A file that does not load is only logged: the hub is returned all the same, with an empty user
  // layer, and load_user_connectors has noted the damage for the next save.
  auto hub = std::make_shared<McpHub>(std::move(config_path), data_root, std::move(tools));
  if (auto loaded = hub->load_user_connectors(); !loaded)
    mcp_hub_detail::kLog.warn(mcp_load_warning(loaded.error()));
  return hub;
}

McpHub::McpHub(std::filesystem::path config_path, const std::filesystem::path& data_root, ToolRegistry tools)
    : config_path_(std::move(config_path)),
      token_store_(data_root),
      tool_registry_(std::move(tools)),
      logins_(std::make_unique<BrowserLoginTable>()) {}

McpHub::~McpHub() {
  // The registry is the agent's and outlives the hub; the adapters left in it would keep the
  // sessions (and their server processes) alive.
  ToolRegistry registry = tool_registry_;
  std::vector<std::string> names;
  {
    // The names are moved out under the lock and unregistered after it is released, so the
    // registry is never called while servers_lock_ is held.
    std::unique_lock servers(servers_lock_);
    for (auto& [name, state] : servers_) {
      for (auto& tool : state.tool_names) names.push_back(std::move(tool));
      state.tool_names.clear();
    }
  }
  for (const auto& tool : names) registry.unregister_tool(tool);
}

// --- configuration layers ---------------------------------------------------------------------

std::optional<mcp::McpServerEntry> McpHub::resolve_connector_config(std::string_view name) const {
  using mcp_hub_detail::find_name;
  {
    // Each lock is released before the next is taken. A name present in several layers resolves to
    // the user's entry first, then the plug-in's, then the workspace's.
    std::lock_guard cfg(cfg_lock_);
    if (auto it = find_name(cfg_, name); it != cfg_.end()) return it->second;
  }
  {
    std::shared_lock plugin(plugin_entries_lock_);
    if (auto it = find_name(plugin_entries_, name); it != plugin_entries_.end()) return it->second;
  }
  std::shared_lock ws(ws_entries_lock_);
  if (auto it = find_name(ws_entries_, name); it != ws_entries_.end()) return it->second.entry;
  return std::nullopt;
}

std::optional<ConnectorOwner> McpHub::find_connector_entry(std::string_view name) const {
  using mcp_hub_detail::find_name;
  {
    // Must search in the same order as resolve_connector_config, or the owner and the
    // configuration of one name could come from different layers. No result means an unknown name;
    // a known entry without a source still gives an owner, with an empty source.
    std::lock_guard cfg(cfg_lock_);
    if (auto it = find_name(cfg_, name); it != cfg_.end()) return ConnectorOwner{it->second.source};
  }
  std::shared_lock plugin(plugin_entries_lock_);
  if (auto it = find_name(plugin_entries_, name); it != plugin_entries_.end())
    return ConnectorOwner{it->second.source};
  std::shared_lock ws(ws_entries_lock_);
  if (auto it = find_name(ws_entries_, name); it != ws_entries_.end())
    return ConnectorOwner{it->second.entry.source};
  return std::nullopt;
}

std::optional<mcp::McpServerEntry> McpHub::user_connector_config(std::string_view name) const {
  // The other layers are left out on purpose of this lookup's contract: http_upload_call_arguments
  // uses it to reach the user's connectors alone.
  std::lock_guard cfg(cfg_lock_);
  if (auto it = mcp_hub_detail::find_name(cfg_, name); it != cfg_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> McpHub::enabled_connector_names() const {
  // All three locks are held together, so the list shows the layers at one moment.
  std::lock_guard cfg(cfg_lock_);
  std::shared_lock plugin(plugin_entries_lock_);
  std::shared_lock ws(ws_entries_lock_);
  // The workspace argument stays empty because those entries are wrapped in a record of their own;
  // the loop below adds them.
  std::vector<std::string> names = app::enabled_connector_names(cfg_, plugin_entries_, {});
  for (const auto& [name, connector] : ws_entries_) {
    if (connector.entry.enabled) names.push_back(name);
  }
  return names;
}

std::pair<std::uint64_t, std::uint64_t> McpHub::connector_counts() const {
  std::lock_guard cfg(cfg_lock_);
  std::shared_lock plugin(plugin_entries_lock_);
  std::shared_lock ws(ws_entries_lock_);
  // Entries are counted, not distinct names: three user, two plug-in and one workspace entry give
  // six, even when two of them share a name.
  std::uint64_t total = cfg_.size() + plugin_entries_.size() + ws_entries_.size();
  std::uint64_t enabled = 0;
  for (const auto* layer : {&cfg_, &plugin_entries_}) {
    for (const auto& [name, entry] : *layer) enabled += entry.enabled ? 1 : 0;
  }
  for (const auto& [name, connector] : ws_entries_) enabled += connector.entry.enabled ? 1 : 0;
  return {total, enabled};
}

std::optional<base::Json> McpHub::connector_detail(std::string_view name, bool reveal) const {
  std::optional<mcp::McpServerEntry> entry = resolve_connector_config(name);
  if (!entry) return std::nullopt;
  // No live record is passed, so status, error, tool count and warnings take their values for a
  // connector without one, whatever its present state.
  base::Json view = connector_view(name, *entry, nullptr);
  // The masked "config" is replaced by the full stored form only on request; an entry that does
  // not convert shows null, as in the masked case.
  if (reveal) {
    base::Json full = base::json::to_value(*entry);
    view["config"] = full.is_discarded() ? base::Json(nullptr) : std::move(full);
  }
  return view;
}

std::expected<bool, std::string> McpHub::add_user_connector(std::string_view name,
                                                            const mcp::McpServerEntry& entry) {
  // Held from the name check to the save, so two additions of one name cannot both pass, and the
  // file is written from the very map that was changed.
  std::lock_guard cfg(cfg_lock_);
  if (cfg_.contains(std::string(name)))
    return std::unexpected("同名连接器已存在：「" + std::string(name) + "」，名称不可改，请先删除再新建");
  if (auto refused = mcp::validate_server_entry(name, entry)) return std::unexpected(std::move(*refused));
  cfg_.insert_or_assign(std::string(name), entry);
  if (auto saved = save_user_layer_locked(); !saved) return std::unexpected(std::move(saved.error()));
  // On success the value says whether the new entry is enabled.
  return entry.enabled;
}

std::expected<bool, std::string> McpHub::update_user_connector(std::string_view name,
                                                               const mcp::McpServerEntry& entry) {
  std::lock_guard cfg(cfg_lock_);
  auto stored = mcp_hub_detail::find_name(cfg_, name);
  if (stored == cfg_.end()) return std::unexpected(mcp_hub_detail::unknown_connector(name));
  // Worked out while the old entry is still there. It is false only when the connector was
  // disabled before and stays so.
  const bool touched = stored->second.enabled || entry.enabled;
  if (auto refused = mcp::validate_server_entry(name, entry)) return std::unexpected(std::move(*refused));
  // The comparison must come before the assignment below, which overwrites the old entry;
  // afterwards both sides would be equal and an outdated login would stay.
  const bool moved = login_target_changed(stored->second, entry);
  stored->second = entry;
  if (moved) auth_.withdraw(std::string(name));
  if (auto saved = save_user_layer_locked(); !saved) return std::unexpected(std::move(saved.error()));
  return touched;
}

std::expected<void, std::string> McpHub::remove_user_connector(std::string_view name) {
  std::lock_guard cfg(cfg_lock_);
  if (cfg_.erase(std::string(name)) == 0) return std::unexpected(mcp_hub_detail::unknown_connector(name));
  // The login goes with the entry, so a connector created later under the same name does not start
  // with it.
  auth_.withdraw(std::string(name));
  return save_user_layer_locked();
}

std::expected<void, std::string> McpHub::set_connector_enabled(std::string_view name, bool enabled) {
  {
    // A plug-in connector's switch is changed in memory only; nothing is saved for it.
    std::unique_lock plugin(plugin_entries_lock_);
    if (auto it = mcp_hub_detail::find_name(plugin_entries_, name); it != plugin_entries_.end()) {
      it->second.enabled = enabled;
      return {};
    }
  }
  // The plug-in lock is free again by now. Taking cfg_lock_ while holding it would reverse the
  // order used by enabled_connector_names and could deadlock. A name found only in the workspace
  // layer ends as unknown here.
  std::lock_guard cfg(cfg_lock_);
  auto it = mcp_hub_detail::find_name(cfg_, name);
  if (it == cfg_.end()) return std::unexpected(mcp_hub_detail::unknown_connector(name));
  it->second.enabled = enabled;
  return save_user_layer_locked();
}

void McpHub::replace_plugin_layer(mcp::McpConfig entries) {
  std::unique_lock plugin(plugin_entries_lock_);
  // The layer is replaced whole: a switch set earlier by set_connector_enabled lasts only if the
  // new entries carry it.
  plugin_entries_ = std::move(entries);
}

std::expected<void, std::string> McpHub::save_user_layer_locked() {
  // The caller holds cfg_lock_, which also guards the two fields used here. The mark is set by a
  // failed load, so the first save after it moves the unreadable file aside; later saves skip this
  // step.
  if (damaged_user_file_) {
    // The file on disk is the user's own text that did not load; keep it beside the new one.
    user_file_aside_ =
        base::set_aside_file(config_path_, mcp::quarantine_bad_file(config_path_, *damaged_user_file_));
    damaged_user_file_.reset();
  }
  return mcp::save_mcp_config(cfg_, config_path_);
}

// --- start-up ---------------------------------------------------------------------------------

std::expected<void, std::string> McpHub::load_user_connectors() {
  auto loaded = mcp::load_mcp_config(config_path_);
  if (!loaded) {
    std::lock_guard cfg(cfg_lock_);
    // cfg_ is left as it was, and the file is not touched yet. Only the planned name is noted, for
    // example "mcp.json.bad" for "mcp.json"; the move itself waits for the first save.
    damaged_user_file_ = loaded.error();
    base::SetAsideFile aside;
    aside.file = config_path_.filename().string();
    aside.keep_as = aside.file + ".bad";
    user_file_aside_ = std::move(aside);
    return std::unexpected(std::move(loaded.error()));
  }
  {
    // The records are made before the entries are published in cfg_, so a loaded name that can be
    // looked up already has one. The two locks are held one after the other, not nested.
    std::unique_lock servers(servers_lock_);
    for (const auto& [name, entry] : *loaded) live_record_locked(name);
  }
  std::lock_guard cfg(cfg_lock_);
  cfg_ = std::move(*loaded);
  damaged_user_file_.reset();
  user_file_aside_.reset();
  return {};
}

std::optional<base::SetAsideFile> McpHub::user_file_set_aside() const {
  std::lock_guard cfg(cfg_lock_);
  return user_file_aside_;
}

void McpHub::set_event_bus(EventBus bus) {
  std::lock_guard lock(bus_lock_);
  // The first bus stays; later calls have no effect.
  if (!event_bus_) event_bus_.emplace(std::move(bus));
}

void McpHub::attach_runtime(base::Executor executor, ConnectorConnect connect) {
  std::lock_guard lock(runtime_lock_);
  // Set once as well: a second executor or connect routine is ignored.
  if (!runtime_) runtime_.emplace(std::move(executor), std::move(connect));
}

void McpHub::set_ws_scope_check(ScopeCheck check) {
  std::lock_guard lock(scope_check_lock_);
  ws_scope_check_ = std::move(check);
}

McpHub::ScopeCheck McpHub::ws_scope_check() const {
  std::lock_guard lock(scope_check_lock_);
  // Returns a copy, so the caller runs the check without scope_check_lock_ held.
  return ws_scope_check_;
}

void McpHub::set_ws_entry_check(EntryCheck check) {
  std::lock_guard lock(scope_check_lock_);
  ws_entry_check_ = std::move(check);
}

McpHub::EntryCheck McpHub::ws_entry_check() const {
  std::lock_guard lock(scope_check_lock_);
  return ws_entry_check_;
}

std::optional<base::Executor> McpHub::runtime_executor() const {
  std::lock_guard lock(runtime_lock_);
  if (!runtime_) return std::nullopt;
  return runtime_->first;
}

void McpHub::spawn_connect(const std::shared_ptr<McpHub>& hub, std::string name) {
  std::optional<std::pair<base::Executor, ConnectorConnect>> runtime;
  {
    std::lock_guard lock(hub->runtime_lock_);
    // Copied under the lock, so that the connect routine runs without it.
    runtime = hub->runtime_;
  }
  if (!runtime) {
    mcp_hub_detail::kLog.warn("no runtime attached; the connector is not connected", {{"connector", name}});
    return;
  }
  // run_connect does not start here: an asio awaitable runs only once it is spawned or awaited, so
  // a run refused by the links never begins. It holds a share of the hub for as long as it lasts.
  spawn_connect_run(hub, runtime->first, mcp_hub_detail::run_connect(runtime->second, hub, std::move(name)));
}

void McpHub::spawn_connect_run(const std::shared_ptr<McpHub>& hub, const base::Executor& executor,
                               boost::asio::awaitable<void> run) {
  // The cancellation signal is emitted on the run's strand, so it never races the run itself.
  ConnectorTask handle(boost::asio::make_strand(executor));
  // Recorded before it is spawned, so that a cancellation through the links can reach the run from
  // its first step. Without an id the run is dropped unstarted.
  const std::optional<std::uint64_t> id = hub->connector_links().add_connect_run(handle);
  if (!id) return;
  // The completion handler captures the signal because handle is local and gone when this function
  // returns, while the slot needs its signal until the run has ended.
  boost::asio::co_spawn(handle.executor(), mcp_hub_detail::recorded_run(hub, *id, std::move(run)),
                        boost::asio::bind_cancellation_slot(
                            handle.slot(), [signal = handle.signal()](std::exception_ptr failure) {
                              mcp_hub_detail::log_task_end("connect", failure);
                            }));
}

boost::asio::awaitable<void> McpHub::await_connect_run(std::shared_ptr<McpHub> hub, base::Executor executor,
                                                       boost::asio::awaitable<void> run) {
  ConnectorTask handle(boost::asio::make_strand(executor));
  // When the links take no more runs, the waiter returns at once, without an error.
  const std::optional<std::uint64_t> id = hub->connector_links().add_connect_run(handle);
  if (!id) co_return;
  // The run ends by itself or by the shutdown's cancellation; either way the waiter goes on.
  auto [failure] = co_await boost::asio::co_spawn(
      handle.executor(), mcp_hub_detail::recorded_run(hub, *id, std::move(run)),
      boost::asio::bind_cancellation_slot(handle.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  // as_tuple delivers the failure as a value, so a failed connection is logged here and does not
  // throw into the waiter.
  mcp_hub_detail::log_task_end("connect", failure);
}

void McpHub::start_background(const std::shared_ptr<McpHub>& hub) {
  std::optional<base::Executor> executor;
  {
    std::lock_guard lock(hub->runtime_lock_);
    if (hub->runtime_) executor = hub->runtime_->first;
  }
  if (!executor) {
    mcp_hub_detail::kLog.warn(
        "start_background found no asynchronous runtime; background connections skipped");
    return;
  }
  // Spawned and not awaited, so start-up goes on at once; the handler logs a failure of the start
  // itself, while each connection logs its own.
  boost::asio::co_spawn(*executor, mcp_hub_detail::connect_enabled_connectors(hub, &McpHub::spawn_connect),
                        [](std::exception_ptr failure) { mcp_hub_detail::log_task_end("start", failure); });
}

void McpHub::connect_in_background(const std::shared_ptr<McpHub>& hub, std::string name) {
  spawn_connect(hub, std::move(name));
}

std::expected<void, std::string> McpHub::enable_connector_and_connect(const std::shared_ptr<McpHub>& hub,
                                                                      std::string_view name) {
  // Enabling comes first: an unknown name or a failed save returns here and no connection is
  // tried. Success means only that the run was requested; its outcome is not part of the result.
  if (auto enabled = hub->set_connector_enabled(name, true); !enabled) return enabled;
  spawn_connect(hub, std::string(name));
  return {};
}

ConnectorState& McpHub::live_record_locked(std::string_view name) {
  // The caller holds servers_lock_ exclusively, since a missing record is inserted. An existing
  // one is returned unchanged, so loading the configuration again does not reset live state. The
  // reference should not be used after the lock is released.
  auto it = servers_.find(name);
  if (it == servers_.end()) it = servers_.emplace(std::string(name), ConnectorState{}).first;
  return it->second;
}

}  // namespace agent::app
