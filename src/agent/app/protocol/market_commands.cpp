/*
 * Runs the market's listing, install, uninstall, hide and source commands. Listing and installing
 * first obtain the market and its HTTP client and keep both in the coroutine frame while the
 * service works. Uninstalling checks the install record, undoes what that type of entry put in
 * place, and clears the record towards the end, so that an earlier failure leaves the entry
 * registered. Adding and removing a source read, change and save one shared source list under the
 * market's source lock. Service errors that arrive as plain text become bad-request errors on the
 * way out.
 */
#include "agent/app/protocol/market_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/connector_source_prefix.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_fetch.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/market_listing.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "base/async_mutex.hpp"

namespace agent::app::protocol {

namespace market_commands_detail {

namespace fs = std::filesystem;

// Reserved id: adding a source under it and removing it are both refused, before the source list
// is read.
inline constexpr std::string_view kOfficialMarket = "zel-official";
inline constexpr std::string_view kNoConnectorHub = "连接器功能未就绪，请重启应用";

// Bridges the two error styles used here: the market services answer failures as plain text, the
// command handlers as AppError.
AppError refused(std::string text) { return bad_request_error(std::move(text)); }

// Removes every connector of the hub whose source begins with `prefix`, one after another.
boost::asio::awaitable<std::expected<void, std::string>> remove_tagged_connectors(std::shared_ptr<McpHub> hub,
                                                                                  std::string prefix) {
  // The names are gathered into a local list first, so the loop walks a fixed set while the
  // removals change the hub.
  const std::vector<std::string> names = connectors_with_source_prefix(*hub, prefix);
  for (const std::string& name : names) {
    boost::asio::awaitable<std::expected<void, std::string>> removing = remove_connector(hub, name);
    // An awaitable is move-only and is consumed by awaiting it, hence the move.
    std::expected<void, std::string> removed = co_await std::move(removing);
    // The first failure ends the loop. Connectors removed before it stay removed, and a later call
    // gathers the names afresh.
    if (!removed) co_return removed;
  }
  co_return std::expected<void, std::string>{};
}

// Whether another plug-in record shares the directory name of `name`.
bool plugin_dir_shared(const std::vector<InstalledRecord>& records, std::string_view name) {
  // Example: with plug-in records "a.b" and "a-b", asking for "a.b" gives the directory "a-b"; its
  // own record is skipped by name, the other one maps to the same directory, and the answer is
  // true. Records of other types do not count.
  const std::string dir = plugin_dir_name(name);
  return std::ranges::any_of(records, [&](const InstalledRecord& record) {
    return record.type == "plugin" && record.name != name && plugin_dir_name(record.name) == dir;
  });
}

// The plug-in's files: its directory (when it can be looked at) and its settings file (any failure
// ignored), unless another record maps to the same directory name.
std::expected<void, std::string> remove_plugin_files(const Market& market,
                                                     const std::vector<InstalledRecord>& records,
                                                     std::string_view name) {
  // Keeping shared files counts as success, so the caller still clears this plug-in's record and
  // the remaining plug-in keeps its directory and settings. The caller's list still holds the
  // entry being uninstalled, which is why the check compares names.
  if (plugin_dir_shared(records, name)) return {};
  const fs::path dir = plugin_dir_path(market, name);
  std::error_code ec;
  // Looks at the path itself without following a symbolic link, so a link whose target is gone
  // still counts as present and is removed. A missing directory skips the removal and is no error.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!ec && status.type() != fs::file_type::not_found) {
    fs::remove_all(dir, ec);
    // Stops the uninstall before its record is cleared, so that the removal can be tried again.
    if (ec) return std::unexpected("删除插件目录失败：" + ec.message());
  }
  fs::remove(plugin_config_path(market, name), ec);
  return {};
}

// The expert or team bundle of that name at user level: the expert when the user root holds a
// readable one, else the team directory (a missing one is no error).
std::expected<void, std::string> remove_persona_bundle(const Market& market, std::string_view name) {
  const auto experts = market.experts();
  if (!experts) return std::unexpected("专家功能未就绪，请重启应用");
  const auto expert = get_user_expert(*experts, name);
  // Two layers are tested: that the lookup succeeded and that it found an expert. Failing either
  // one leads to the team branch below.
  if (expert && *expert) {
    auto removed = remove_expert_default(*experts, name);
    if (!removed) return std::unexpected(app_error_display(removed.error()));
    return {};
  }
  const auto teams = market.teams();
  if (!teams) return std::unexpected("专家团功能未就绪，请重启应用");
  auto removed = remove_team_dir(*teams, std::nullopt, name);
  // A bundle that is already gone passes as removed; otherwise an entry whose directory had
  // vanished could not have its record cleared.
  if (!removed && removed.error().kind != AppErrorKind::NotFound)
    return std::unexpected(app_error_display(removed.error()));
  return {};
}

// Works in a fixed order: find the record, undo the entry by type, clear the record, then refresh
// the plug-in components. The parameters are taken by value because the frame needs them after
// each suspension.
boost::asio::awaitable<std::expected<void, std::string>> uninstall_entry(std::shared_ptr<Market> market,
                                                                         std::string type, std::string name) {
  using Done = std::expected<void, std::string>;
  // Read once; the plug-in branch uses this same list after its connectors are gone to decide
  // whether the directory is shared.
  const std::vector<InstalledRecord> records = load_installed_records(*market);
  // Type and name must both match: a record for the skill "x" does not permit uninstalling a
  // plug-in "x".
  const bool recorded = std::ranges::any_of(
      records, [&](const InstalledRecord& record) { return record.type == type && record.name == name; });
  if (!recorded)
    co_return std::unexpected("installed.json 无 " + type + "「" + name +
                              "」登记（本机自建内容请在设置中心管理）");

  if (type == "skill") {
    const auto skills = market->skills_hub();
    if (!skills) co_return std::unexpected("技能功能未就绪，请重启应用");
    if (Done deleted = skills->delete_user_skill(name); !deleted) co_return deleted;
  } else if (type == "plugin") {
    const auto hub = market->connector_hub();
    if (!hub) co_return std::unexpected(std::string(kNoConnectorHub));
    // Connectors go before the files, so a connector that cannot be removed leaves the plug-in's
    // directory and record in place.
    auto removing = remove_tagged_connectors(hub, plugin_source_prefix(name));
    Done removed = co_await std::move(removing);
    if (!removed) co_return removed;
    if (Done files = remove_plugin_files(*market, records, name); !files) co_return files;
  } else if (type == "expert") {
    // The bundle goes first. When a later step fails, a repeated uninstall finds no expert, takes
    // the team branch, has the missing directory accepted and goes on to the connectors.
    if (Done bundle = remove_persona_bundle(*market, name); !bundle) co_return bundle;
    const auto hub = market->connector_hub();
    if (!hub) co_return std::unexpected(std::string(kNoConnectorHub));
    auto removing = remove_tagged_connectors(hub, expert_source_prefix(name));
    Done removed = co_await std::move(removing);
    if (!removed) co_return removed;
    // Has to follow the removal of the bundle, so that the refresh no longer meets it.
    if (Done roots = refresh_expert_skill_roots(*market); !roots) co_return roots;
  } else if (type == "connector") {
    const auto hub = market->connector_hub();
    if (!hub) co_return std::unexpected(std::string(kNoConnectorHub));
    // A connector the hub no longer holds needs no removal, but its record is still cleared below.
    if (hub->find_connector_entry(name)) {
      auto removing = remove_connector(hub, name);
      Done removed = co_await std::move(removing);
      if (!removed) co_return removed;
    }
  } else {
    // Reached only when the install records themselves hold a type that no branch handles, since
    // an unrecorded type was refused above.
    co_return std::unexpected("不支持的条目类型：" + type);
  }

  // Every failure above returns before this point, so the entry stays recorded until its parts
  // have been dealt with.
  if (Done cleared = clear_install_record(*market, type, name); !cleared) co_return cleared;
  if (type == "plugin") {
    // Runs once the record is gone, so the refresh works from the new state. Its failure is still
    // the command's answer, although the record is already cleared.
    if (Done refreshed = refresh_plugin_components(*market); !refreshed) co_return refreshed;
  }
  co_return Done{};
}

Json ok_with_id(const std::string& id) {
  Json out = Json::object();
  out["ok"] = true;
  out["id"] = id;
  return out;
}

}  // namespace market_commands_detail

using namespace market_commands_detail;

AppResult<std::shared_ptr<net::HttpClient>> market_client(const AgentApp& app) {
  auto client = app.http_clients->market_http_client();
  if (!client) return std::unexpected(refused(client.error().text()));
  return std::move(*client);
}

// The market is looked up before the client, so when both are missing the answer tells of the
// market.
AppResult<MarketAccess> market_access(const AgentApp& app) {
  auto market = market_or_err(app.market);
  if (!market) return std::unexpected(std::move(market.error()));
  auto client = market_client(app);
  if (!client) return std::unexpected(std::move(client.error()));
  return MarketAccess{std::move(*market), std::move(*client)};
}

CommandResult handle_command(AgentApp& app, ListMarketEntries command) {
  auto access = market_access(app);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The calls below receive the objects, not their owners; these two locals keep them alive across
  // the suspension.
  const std::shared_ptr<Market> held = std::move(access->market);
  const std::shared_ptr<net::HttpClient> http = std::move(access->http);
  boost::asio::awaitable<Json> listing_op = list_market_entries(*held, *http, command.refresh);
  Json listing = co_await std::move(listing_op);
  co_return listing;
}

CommandResult handle_command(AgentApp& app, InstallMarketEntry command) {
  auto access = market_access(app);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const std::shared_ptr<Market> held = std::move(access->market);
  const std::shared_ptr<net::HttpClient> http = std::move(access->http);
  auto installing = install_market_entry_request(
      *held, *http, std::move(command.market), std::move(command.entry_type), std::move(command.name),
      std::move(command.inputs), std::move(command.expected_digest));
  std::expected<Json, std::string> installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(refused(std::move(installed.error())));
  co_return std::move(*installed);
}

CommandResult handle_command(AgentApp& app, UninstallMarketEntry command) {
  auto market = market_or_err(app.market);
  if (!market) co_return std::unexpected(std::move(market.error()));
  // Type and name are copied here, not moved, because the answer repeats them after the await.
  auto uninstalling = uninstall_entry(std::move(*market), command.entry_type, command.name);
  std::expected<void, std::string> done = co_await std::move(uninstalling);
  if (!done) co_return std::unexpected(refused(std::move(done.error())));
  Json out = Json::object();
  out["ok"] = true;
  out["type"] = command.entry_type;
  out["name"] = command.name;
  co_return out;
}

CommandResult handle_command(AgentApp& app, SetMarketEntryHidden command) {
  // The work holds the application by reference, so the application has to outlive it; the command
  // moves into the work.
  return blocking_command(app, [&app, command = std::move(command)] {
    return set_market_entry_hidden(app.market, command.entry_type, command.name, command.hide);
  });
}

CommandResult handle_command(AgentApp& app, AddMarketSource command) {
  auto market = market_or_err(app.market);
  if (!market) co_return std::unexpected(std::move(market.error()));
  const std::shared_ptr<Market> held = std::move(*market);
  // The lock spans the duplicate check, the fetch and the save. Without it two adds could both
  // read the old list, and the later save would drop the other's source. The lock is declared
  // after the market's owner, so it is released before that owner lets go.
  boost::asio::awaitable<base::AsyncLock> locking = held->source_lock().lock();
  base::AsyncLock source_lock = co_await std::move(locking);

  const std::string& id = command.id;
  // Checked before anything else because the id also names the source's cache file.
  if (!valid_source_name(id))
    co_return std::unexpected(refused("市场 id「" + id + "」不合规（^[a-z0-9][a-z0-9._-]{0,127}$）"));
  if (id == kOfficialMarket)
    co_return std::unexpected(refused("「" + std::string(kOfficialMarket) + "」是内置市场保留 id，不可占用"));
  if (auto checked = check_market_url(command.url); !checked)
    co_return std::unexpected(refused(std::move(checked.error())));
  // Read under the lock, so this is the list that the save below extends.
  std::vector<MarketSource> sources = market_sources_list(*held);
  if (std::ranges::any_of(sources, [&](const MarketSource& source) { return source.id == id; }))
    co_return std::unexpected(refused("同名源已存在：" + id));

  auto client = market_client(app);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<net::HttpClient> http = std::move(*client);
  auto fetching = fetch_market_manifest(*http, command.url);
  std::expected<std::string, std::string> fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(refused(std::move(fetched.error())));
  // A server may answer with a page that is no catalogue, so the text must yield at least one
  // entry. Nothing has been written yet: a refusal here leaves the list and the cache as they
  // were.
  if (parse_market_index(id, *fetched).entries.empty())
    co_return std::unexpected(refused("源「" + id +
                                      "」响应不是有效清单（解析出 0 个条目）——地址指向了站点页而非 catalog "
                                      "JSON，已拒绝登记"));

  sources.push_back(MarketSource{id, command.url});
  if (auto saved = save_market_sources(*held, sources); !saved)
    co_return std::unexpected(refused(std::move(saved.error())));
  // Stores the text as fetched; the parse above served only as a check.
  if (auto cached = save_market_cache(*held, id, *fetched); !cached)
    co_return std::unexpected(refused(std::move(cached.error())));
  co_return ok_with_id(id);
}

CommandResult handle_command(AgentApp& app, RemoveMarketSource command) {
  auto market = market_or_err(app.market);
  if (!market) co_return std::unexpected(std::move(market.error()));
  const std::shared_ptr<Market> held = std::move(*market);
  boost::asio::awaitable<base::AsyncLock> locking = held->source_lock().lock();
  base::AsyncLock source_lock = co_await std::move(locking);

  const std::string& id = command.id;
  if (id == kOfficialMarket) co_return std::unexpected(refused("内置市场不可移除"));
  std::vector<MarketSource> sources = market_sources_list(*held);
  // Removes every source with this id and returns how many went: two hand-written duplicates give
  // 2 and both disappear, while 0 means the id was unknown.
  if (std::erase_if(sources, [&](const MarketSource& source) { return source.id == id; }) == 0)
    co_return std::unexpected(refused("源不存在：" + id));
  // The list is saved before the cache is touched, so a failed save leaves a source that is still
  // registered with its cache.
  if (auto saved = save_market_sources(*held, sources); !saved)
    co_return std::unexpected(refused(std::move(saved.error())));
  // A hand-edited market.json may hold an id that is not a file name; its cache cannot exist.
  if (valid_source_name(id)) {
    // The source is already off the list, so a cache file that is missing or cannot be deleted
    // does not fail the command.
    std::error_code ignored;
    std::filesystem::remove(market_cache_path(*held, id), ignored);
  }
  co_return ok_with_id(id);
}

}  // namespace agent::app::protocol
