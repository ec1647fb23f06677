/*
 * Carries a connector from its configuration entry to a live session with registered tools, and
 * back again. The request-path operations make their edit in the hub first, then start, await or
 * undo a connection run. A run holds the connector's lock to its end, re-reads the entry, opens a
 * stdio or HTTP session, lists tools and prompts, and only then changes the registry and the live
 * record. A disconnect that finds the lock taken leaves a mark in the connector links, which the
 * run consumes at its checkpoints. Tool names share one registry, so a connector may take a name
 * from another.
 */
#include "agent/app/connectors/mcp_hub_connect.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/app/connectors/connector_tokens.hpp"
#include "agent/app/connectors/connector_watch.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/ws_connector_tool.hpp"
#include "agent/mcp/http_connection.hpp"
#include "agent/mcp/http_headers.hpp"
#include "agent/mcp/mcp_tool.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"

namespace agent::app {

namespace asio = boost::asio;

namespace hub_connect_detail {

// Compares without regard to ASCII case, independent of the locale: 'A' becomes 'A' - 'A' + 'a' =
// 'a'. The size test comes first because std::equal with three iterators would read past the end
// of kName on a longer header.
bool is_authorization(std::string_view header) {
  static constexpr std::string_view kName = "authorization";
  return header.size() == kName.size() &&
         std::equal(header.begin(), header.end(), kName.begin(), [](char a, char b) {
           return static_cast<char>(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// Ends a connection run that never reached its own end (its frame was destroyed or unwound by a
// cancellation): the connector must not stay "connecting".
struct UnsettledRun {
  std::shared_ptr<McpHub> hub;
  std::string name;
  bool settled = false;

  UnsettledRun(std::shared_ptr<McpHub> h, std::string n) : hub(std::move(h)), name(std::move(n)) {}
  UnsettledRun(const UnsettledRun&) = delete;
  UnsettledRun& operator=(const UnsettledRun&) = delete;
  // Reads the entry as it is now, not as it was when the run began: a connector disabled or
  // removed meanwhile ends as disabled, one still enabled as failed with the cancellation text.
  ~UnsettledRun() {
    if (settled || !hub) return;
    const auto entry = hub->resolve_connector_config(name);
    if (!entry || !entry->enabled) {
      hub->set_connector_status(name, ConnectorStatus::Disabled, std::nullopt, {}, 0);
    } else {
      hub->set_connector_status(name, ConnectorStatus::Failed, std::string(kConnectCancelledText), {}, 0);
    }
  }
};

// The connector whose tool holds a registered name: MCP tools carry "mcp:" and their
// connector's name as their approval group.
std::optional<std::string> connector_of(const std::shared_ptr<Tool>& tool) {
  // A null tool is accepted, so the result of a registry lookup can be passed straight in. A group
  // "mcp:files" gives "files"; a tool with no group, or with another prefix, belongs to no
  // connector.
  if (!tool) return std::nullopt;
  constexpr std::string_view kGroup = "mcp:";
  const std::optional<std::string> group = tool->spec().traits.group;
  if (!group || !group->starts_with(kGroup)) return std::nullopt;
  return group->substr(kGroup.size());
}

bool held_by(const ToolRegistry& registry, std::string_view tool, std::string_view connector) {
  const auto owner = connector_of(registry.get_tool(tool));
  return owner && *owner == connector;
}

// Two connectors whose names join to one tool name: the connector first by name keeps it, whichever
// of them connected first, so that a call reaches the same server after every start. A later
// connector first by name takes the name from the other, whose row then says which took it.
bool take_from_later_connector(McpHub& hub, ToolRegistry& registry, std::string_view name,
                               const std::string& tool_name) {
  const auto holder = connector_of(registry.get_tool(tool_name));
  // Byte order decides. If "alpha" registers a name that "beta" holds, the name is taken; if
  // "beta" comes second, "alpha" < "beta" and this answers false. A name held by no connector, or
  // by this connector itself, is never taken.
  if (!holder || *holder == name || std::string_view(*holder) < name) return false;
  if (!registry.unregister_tool(tool_name)) return false;
  std::optional<ConnectorState> after;
  // The loser's record is changed only if it still exists, and copied out so that the event below
  // is published after "servers lock" is released.
  hub.update_existing_connector_state(*holder, [&](ConnectorState& state) {
    std::erase(state.tool_names, tool_name);
    state.tools_count = state.tool_names.size();
    state.warnings.push_back("工具「" + tool_name + "」跳过：连接器「" + std::string(name) +
                             "」的工具也叫这个名字，" + "按连接器名先后由「" + std::string(name) + "」保留");
    after = state;
  });
  if (after && after->status)
    hub.emit_connector_status(*holder, *after->status, after->error, after->tools_count, after->warnings);
  return true;
}

// The connection routine itself; connect_connector runs it as a recorded run.
asio::awaitable<void> connect_routine(std::shared_ptr<McpHub> hub, std::string name);

// Goes to the routine directly rather than through connect_connector: spawn_connect_run already
// records the run, and connect_connector would record a second one inside it.
asio::awaitable<void> run_connect_detached(std::shared_ptr<McpHub> hub, std::string name) {
  co_await connect_routine(std::move(hub), std::move(name));
}

}  // namespace hub_connect_detail

// Drops surrounding white space, then every trailing slash: " host/mcp// " becomes "host/mcp".
std::string connector_endpoint(std::string_view url) {
  std::string_view trimmed = base::trim_unicode_space(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::vector<std::pair<std::string, std::string>> connector_header_pairs(
    const std::map<std::string, std::string>& headers, const std::optional<std::string>& token) {
  auto pairs = mcp::string_map_pairs(headers);
  if (token) {
    // A token replaces a configured authorization header in whatever case it was written, so two
    // are never sent. With {"AUTHORIZATION": "x", "X-Id": "1"} and token "t" the result is X-Id: 1
    // and Authorization: Bearer t; without a token the configured header stays.
    std::erase_if(pairs, [](const auto& pair) { return hub_connect_detail::is_authorization(pair.first); });
    pairs.emplace_back("Authorization", "Bearer " + *token);
  }
  return pairs;
}

void unregister_connector_tools(McpHub& hub, std::string_view name) {
  std::vector<std::string> names;
  // The names are moved out under "servers lock" and unregistered after it is released, since the
  // registry's lock must not be taken under a hub lock.
  hub.update_connector_state(name,
                             [&](ConnectorState& state) { names = std::exchange(state.tool_names, {}); });
  ToolRegistry registry = hub.tool_registry();
  // A name another connector took meanwhile is its tool now.
  for (const auto& tool : names) {
    if (hub_connect_detail::held_by(registry, tool, name)) registry.unregister_tool(tool);
  }
}

ConnectorTools install_connector_tools(const std::shared_ptr<McpHub>& hub, std::string_view name,
                                       const mcp::McpServerEntry& entry,
                                       const mcp::McpResult<std::vector<mcp::McpToolInfo>>& listed,
                                       const std::shared_ptr<mcp::McpSession>& client) {
  // The connector's old tools go first, even when the new listing failed. Otherwise its own
  // earlier registrations would block the new ones, and those left would still call the old
  // session.
  unregister_connector_tools(*hub, name);
  ConnectorTools out;
  if (!listed) {
    // A failed listing is a warning, not an error: the connector still becomes connected, with
    // zero tools.
    out.warnings.push_back("tools/list 失败：" + mcp::mcp_error_display(listed.error()));
    return out;
  }
  ToolRegistry registry = hub->tool_registry();
  const bool from_workspace = entry.source == "ws";
  for (const auto& info : *listed) {
    if (!mcp::tools_filter_admits(entry.tools, info.name)) continue;
    std::shared_ptr<Tool> tool = mcp::make_mcp_tool(name, entry, info, client);
    if (from_workspace)
      tool = std::make_shared<WorkspaceConnectorTool>(std::move(tool), hub, std::string(name));
    // Read after the wrapping, so it is the name of the very tool being registered, and kept
    // because the record later needs it to unregister the tool.
    std::string model_name = tool->spec().name;
    auto added = registry.try_register_tool(tool);
    // The second try happens only when the name has just been freed; otherwise the first error
    // stands and is reported below.
    if (!added && hub_connect_detail::take_from_later_connector(*hub, registry, name, model_name))
      added = registry.try_register_tool(tool);
    if (added) {
      out.names.push_back(std::move(model_name));
      continue;
    }
    std::string warning = "工具 " + info.name + " 跳过：" + added.error().message;
    // The extra note is for a name held by another connector. When two listed tools of this same
    // connector collide, the holder equals name and only the registry's message is given.
    if (const auto holder = hub_connect_detail::connector_of(registry.get_tool(model_name));
        holder && *holder != name) {
      warning += "（连接器「" + *holder + "」的工具也叫这个名字，按连接器名先后由它保留）";
    }
    out.warnings.push_back(std::move(warning));
  }
  return out;
}

asio::awaitable<mcp::McpResult<std::shared_ptr<mcp::McpSession>>> open_connector_session(
    std::shared_ptr<McpHub> hub, std::string name, mcp::McpServerEntry entry) {
  const mcp::Duration timeout = mcp::request_timeout_for(entry.timeout_secs);
  // The pointer stays valid across the wait because entry is a by-value parameter and lives in the
  // coroutine's frame.
  if (auto* stdio = std::get_if<mcp::StdioTransport>(&entry.transport)) {
    std::optional<mcp::Duration> request_timeout;
    auto session = co_await mcp::connect_stdio_with_retry(timeout, stdio->command, stdio->args, stdio->env,
                                                          request_timeout);
    co_return session;
  }
  const auto& http = std::get<mcp::HttpTransport>(entry.transport);
  std::string url = connector_endpoint(http.url);
  std::map<std::string, std::string> configured = http.headers;
  auto token = co_await connector_bearer_token(hub, name, entry);
  auto headers = mcp::build_custom_headers(connector_header_pairs(configured, token));
  // Headers that cannot be built end the attempt here, before the HTTP client is created.
  if (!headers) co_return std::unexpected(headers.error());
  net::HttpClientOptions options;
  options.max_redirects = 0;
  // The smaller of the two limits applies: a short server timeout shortens the connect phase,
  // while a long one cannot stretch it past the cap.
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<mcp::Duration>(timeout, kHttpConnectTimeoutCap));
  auto client = std::make_shared<net::HttpClient>(co_await asio::this_coro::executor, options);
  mcp::HttpConnectOptions connect_options;
  auto session = co_await mcp::connect_http_with_retry(timeout, std::move(client), std::move(url),
                                                       std::move(*headers), connect_options);
  co_return session;
}

asio::awaitable<void> connect_connector(std::shared_ptr<McpHub> hub, std::string name) {
  // Whoever waits for it, the routine runs as a recorded connection run, so a shutdown cancels it
  // while it waits for its server rather than waiting up to the handshake limit for its lock.
  auto executor = co_await asio::this_coro::executor;
  // Only builds the coroutine; its body starts when the hub runs it. If shutdown has begun it is
  // dropped unstarted, with no UnsettledRun made, so the recorded status is left as it was. The
  // hub is copied here because the next statement moves it.
  auto routine = hub_connect_detail::connect_routine(hub, std::move(name));
  co_await McpHub::await_connect_run(std::move(hub), std::move(executor), std::move(routine));
}

namespace hub_connect_detail {

asio::awaitable<void> connect_routine(std::shared_ptr<McpHub> hub, std::string name) {
  // Declared before held, so the lock object is destroyed after the guard that releases it.
  auto lock_of = hub->connector_links().connector_lock(name);
  base::AsyncLock held = co_await lock_of->lock();
  ConnectorLinks& links = hub->connector_links();

  // Read only once the lock is held, so a run that queued behind another acts on edits made while
  // it waited.
  auto entry = hub->resolve_connector_config(name);
  // This exit, like the disabled and refused ones below, consumes a pending disconnect. A mark
  // left behind would make the next run for this name close its fresh session.
  if (!entry) {
    (void)links.take_pending_disconnect(name);
    co_return;
  }
  if (!entry->enabled) {
    hub->set_connector_status(name, ConnectorStatus::Disabled, std::nullopt, {}, 0);
    (void)links.take_pending_disconnect(name);
    co_return;
  }
  if (entry->source == "ws") {
    if (McpHub::EntryCheck check = hub->ws_entry_check()) {
      if (auto refused = co_await check(name)) {
        hub->set_connector_status(name, ConnectorStatus::Failed, std::move(refused), {}, 0);
        (void)links.take_pending_disconnect(name);
        co_return;
      }
    }
  }
  // The recorded notification task belongs to the session this run is about to replace.
  links.abort_task(name);
  // Made only after the early exits, which record their own outcome or have no entry to report on.
  // Being declared after held, it is destroyed first and so writes its status while the lock is
  // still held.
  UnsettledRun run(hub, name);
  hub->set_connector_status(name, ConnectorStatus::Connecting, std::nullopt, {}, 0);

  auto opened = co_await open_connector_session(hub, name, *entry);
  if (!opened) {
    const auto status = opened.error().kind == mcp::McpErrorKind::AuthRequired ? ConnectorStatus::NeedsAuth
                                                                               : ConnectorStatus::Failed;
    hub->set_connector_status(name, status, mcp::mcp_error_display(opened.error()), {}, 0);
    // Set before the wait below, so a cancellation during the close does not overwrite the outcome
    // just recorded.
    run.settled = true;
    if (links.take_pending_disconnect(name)) co_await close_connector(hub, name);
    co_return;
  }
  std::shared_ptr<mcp::McpSession> client = std::move(*opened);
  // The disconnect came during the handshake. The new client is not in the record yet, so
  // close_connector cannot find it and it is closed here; close_connector then deals with any
  // earlier session still recorded.
  if (links.take_pending_disconnect(name)) {
    co_await client->close();
    co_await close_connector(hub, name);
    run.settled = true;
    co_return;
  }

  // Everything that waits comes first; the registration and the record then change in one step,
  // so a run cancelled before it has registered nothing and one past it has registered it all.
  auto listed = co_await client->list_tools_paged();
  auto prompts = co_await mcp::list_prompts_or_empty(*client);
  ConnectorTools tools = install_connector_tools(hub, name, *entry, listed, client);
  std::shared_ptr<mcp::McpSession> previous;
  const std::uint64_t count = tools.names.size();
  hub->update_connector_state(name, [&](ConnectorState& state) {
    // The old session is swapped out under the lock and closed afterwards, because the change
    // function must not block.
    previous = std::exchange(state.client, client);
    state.tool_names = tools.names;
    state.tools_count = count;
    state.warnings = tools.warnings;
    state.prompts = std::move(prompts);
    state.status = ConnectorStatus::Connected;
    state.error.reset();
  });
  run.settled = true;
  if (previous) co_await previous->close();
  // Announces only: the update above has already recorded the status together with the client and
  // tools.
  hub->emit_connector_status(name, ConnectorStatus::Connected, std::nullopt, count, tools.warnings);
  auto executor = co_await asio::this_coro::executor;
  links.put_task(name, spawn_notification_task(hub, name, client, executor));
  // Last checkpoint, for a disconnect marked while the lists were fetched or the previous session
  // was closing.
  if (links.take_pending_disconnect(name)) co_await close_connector(hub, name);
}

}  // namespace hub_connect_detail

std::shared_ptr<mcp::McpSession> detach_connector(McpHub& hub, std::string_view name) {
  hub.connector_links().abort_task(name);
  // Must come before the names are cleared below: it takes them from the record, and without them
  // the tools would stay registered.
  unregister_connector_tools(hub, name);
  std::shared_ptr<mcp::McpSession> client;
  hub.update_connector_state(name, [&](ConnectorState& state) {
    client = std::exchange(state.client, nullptr);
    state.tool_names.clear();
    state.prompts.clear();
    state.tools_count = 0;
  });
  // The session is handed over still open, or null when there was none; closing it is up to the
  // caller, and the status is left unchanged.
  return client;
}

// Takes no lock itself: connect_routine calls it with the connector's lock held, and would
// otherwise wait for itself.
asio::awaitable<void> close_connector(std::shared_ptr<McpHub> hub, std::string name) {
  std::shared_ptr<mcp::McpSession> client = detach_connector(*hub, name);
  if (client) co_await client->close();
  hub->set_connector_status(name, ConnectorStatus::Disabled, std::nullopt, {}, 0);
}

asio::awaitable<void> disconnect_connector(std::shared_ptr<McpHub> hub, std::string name) {
  auto lock_of = hub->connector_links().connector_lock(name);
  // Never waits for a run in progress. It leaves the mark and returns at once, so the session may
  // still be open when the caller goes on.
  base::AsyncLock held = lock_of->try_lock();
  if (!held.owns_lock()) {
    hub->connector_links().mark_pending_disconnect(name);
    co_return;
  }
  co_await close_connector(hub, name);
}

asio::awaitable<void> start_connect_task(std::shared_ptr<McpHub> hub, std::string name) {
  auto executor = co_await asio::this_coro::executor;
  auto run = hub_connect_detail::run_connect_detached(hub, std::move(name));
  McpHub::spawn_connect_run(hub, executor, std::move(run));
}

// --- request-path operations ---------------------------------------------------------------------

asio::awaitable<std::expected<bool, std::string>> add_connector(std::shared_ptr<McpHub> hub, std::string name,
                                                                mcp::McpServerEntry entry) {
  auto added = hub->add_user_connector(name, entry);
  if (!added) co_return added;
  // The empty change makes the live record, so a connector added disabled has one too.
  hub->update_connector_state(name, [](ConnectorState&) {});
  if (*added) co_await start_connect_task(hub, name);
  co_return added;
}

asio::awaitable<std::expected<bool, std::string>> update_connector(std::shared_ptr<McpHub> hub,
                                                                   std::string name,
                                                                   mcp::McpServerEntry entry) {
  auto updated = hub->update_user_connector(name, entry);
  // False means neither the old nor the new entry is enabled, so there is nothing to close or
  // connect.
  if (!updated || !*updated) co_return updated;
  // Comes before the new task: a run in progress gets the mark and closes its session, while the
  // new task queues on the lock and then reads the updated entry.
  co_await disconnect_connector(hub, name);
  if (entry.enabled) co_await start_connect_task(hub, name);
  co_return updated;
}

asio::awaitable<std::expected<void, std::string>> remove_connector(std::shared_ptr<McpHub> hub,
                                                                   std::string name) {
  // The entry goes first, so a run that gets the lock later no longer finds it in the user layer.
  auto removed = hub->remove_user_connector(name);
  if (!removed) co_return removed;
  co_await disconnect_connector(hub, name);
  (void)hub->token_store().remove(name);
  // A workspace connector of the same name keeps the record: it is now that connector's own.
  if (!hub->find_connector_entry(name)) hub->drop_live_record(name);
  co_return removed;
}

asio::awaitable<std::expected<void, std::string>> switch_connector(std::shared_ptr<McpHub> hub,
                                                                   std::string name, bool enabled) {
  auto set = hub->set_connector_enabled(name, enabled);
  if (!set) co_return set;
  if (enabled) {
    // Unlike add and update, this waits for the run to end. A failed connection shows only in the
    // connector's status; the result tells whether the switch itself was made.
    co_await connect_connector(hub, name);
  } else {
    co_await disconnect_connector(hub, name);
  }
  co_return set;
}

}  // namespace agent::app
