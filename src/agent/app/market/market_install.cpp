#include "agent/app/market/market_install.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/market_listing.hpp"
#include "agent/app/market/market_local.hpp"
#include "agent/app/market/package_import.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/personas/expert_package.hpp"
#include "agent/app/personas/team_package.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::app::market_install_detail {

inline constexpr base::Logger kLog{"agent::app::market"};
inline constexpr std::string_view kHubMissing = "连接器功能未就绪，请重启应用";
inline constexpr std::string_view kEntryChanged =
    "市场条目在你确认之后有了变化，未安装；请重新查看它要运行的内容后再安装";

base::Json reply_head(const MarketEntry& entry) {
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["type"] = entry.type;
  out["name"] = entry.name;
  out["version"] = entry.version;
  out["market"] = entry.market;
  return out;
}

base::Json inputs_json(const InstallInputs& inputs) {
  base::Json out = base::Json::object();
  for (const auto& [key, value] : inputs) out[key] = value;
  return out;
}

InstallInputs inputs_from_json(const base::Json& value) {
  InstallInputs out;
  if (!value.is_object()) return out;
  for (const auto& [key, item] : value.items()) {
    if (item.is_string()) out[key] = item.get<std::string>();
  }
  return out;
}

bool has_record(const Market& market, std::string_view type, std::string_view name) {
  for (const auto& record : load_installed_records(market)) {
    if (record.type == type && record.name == name) return true;
  }
  return false;
}

std::string text_of(const base::Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const MarketEntry* find_entry(const std::vector<MarketEntry>& index, std::string_view market,
                              std::string_view type, std::string_view name) {
  for (const auto& entry : index) {
    if (entry.market == market && entry.type == type && entry.name == name) return &entry;
  }
  return nullptr;
}

// The user-layer configurations of the connectors tagged with `prefix`.
std::map<std::string, mcp::McpServerEntry> owned_connectors(const McpHub& hub, const std::string& prefix) {
  std::map<std::string, mcp::McpServerEntry> out;
  for (const auto& view : hub.list_connector_views()) {
    const auto name = view.find("name");
    if (name == view.end() || !name->is_string()) continue;
    const std::string& connector = name->get_ref<const std::string&>();
    const auto owner = hub.find_connector_entry(connector);
    if (!owner || !owner->source || !owner->source->starts_with(prefix)) continue;
    if (auto config = hub.user_connector_config(connector)) out.emplace(connector, std::move(*config));
  }
  return out;
}

std::expected<void, std::string> remove_connector(const Market& market, const std::shared_ptr<McpHub>& hub,
                                                  const std::string& name) {
  if (auto removed = hub->remove_user_connector(name); !removed) return removed;
  if (const auto disconnect = market.install_hooks().disconnect_connector) disconnect(name);
  return {};
}

void roll_back_plugin(const Market& market, const std::string& plugin, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::remove_all(plugin_dir_path(market, plugin), ec);
  std::filesystem::remove(plugin_config_path(market, plugin), ec);
  const auto hub = market.connector_hub();
  if (!hub) return;
  for (const auto& [name, entry] : owned_connectors(*hub, prefix)) {
    if (auto removed = remove_connector(market, hub, name); !removed) {
      kLog.warn("插件「" + plugin + "」首装回滚：摘除连接器「" + name + "」失败（" + removed.error() + "）");
    }
  }
}

std::expected<void, std::string> write_plugin_files(const Market& market, const MarketEntry& entry) {
  const auto dir = plugin_dir_path(market, entry.name);
  const auto files = entry.payload.find("files");
  if (files == entry.payload.end() || !files->is_object()) {
    return std::unexpected("插件条目「" + entry.name + "」缺少 inline files");
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected("清理旧插件目录失败：" + base::os_error_text(ec.value()));
  }
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("创建插件目录失败：" + base::os_error_text(ec.value()));
  std::set<std::string> keep;
  for (const auto& [key, value] : files->items()) {
    if (!value.is_string())
      return std::unexpected("条目「" + entry.name + "」文件 " + key + " 的内容不是字符串");
    std::string relative = key;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const auto target = dir / relative;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("创建子目录失败：" + base::os_error_text(ec.value()));
    auto written =
        base::write_atomic(target, base::as_bytes(std::string_view(value.get_ref<const std::string&>())));
    if (!written) return std::unexpected("写 " + key + " 失败：" + written.error().message);
    keep.insert(std::move(relative));
  }
  const bool ships_manifest =
      files->contains("zel-plugin/plugin.json") || files->contains(".claude-plugin/plugin.json");
  const auto manifest = entry.payload.find("manifest");
  const bool supplement = !ships_manifest && manifest != entry.payload.end() && manifest->is_object();
  if (supplement) {
    std::filesystem::create_directories(dir / "zel-plugin", ec);
    if (ec) return std::unexpected("创建 zel-plugin 目录失败：" + base::os_error_text(ec.value()));
    const std::string text = manifest->dump(2);
    auto written =
        base::write_atomic(dir / "zel-plugin" / "plugin.json", base::as_bytes(std::string_view(text)));
    if (!written) return std::unexpected("补写清单失败：" + written.error().message);
    keep.insert("zel-plugin/plugin.json");
  }
  keep.insert("config.json");
  for (const auto& file : collect_dir_files(dir)) {
    std::string relative = base::lossy_path_text(file.lexically_relative(dir));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (!keep.contains(relative)) std::filesystem::remove(file, ec);
  }
  return {};
}

std::expected<void, std::string> apply_connectors(const Market& market, const std::shared_ptr<McpHub>& hub,
                                                  std::vector<NamedConnector> connectors,
                                                  const std::map<std::string, mcp::McpServerEntry>& earlier) {
  carry_login_cookie(connectors, earlier);
  std::set<std::string> names;
  for (const auto& [name, entry] : connectors) {
    names.insert(name);
    if (auto put = put_user_connector(market, hub, name, entry); !put) return put;
  }
  for (const auto& [name, entry] : earlier) {
    if (names.contains(name)) continue;
    if (auto removed = remove_connector(market, hub, name); !removed) return removed;
  }
  return {};
}

std::expected<void, std::string> plugin_package_steps(const Market& market, const MarketEntry& entry,
                                                      const PreparedPlugin& prepared,
                                                      const std::string& prefix) {
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected(std::string(kHubMissing));
  if (auto written = write_plugin_files(market, entry); !written) return written;
  if (!prepared.config_keys.empty()) {
    if (auto saved = save_plugin_config(market, entry.name, prepared.config_values); !saved) return saved;
  }
  return apply_connectors(market, hub, prepared.connectors, owned_connectors(*hub, prefix));
}

// The pending install carries the digest of the entry as it stands now: the log-in's completion
// installs that entry or nothing.
std::expected<base::Json, std::string> login_reply(const Market& market, const MarketEntry& entry,
                                                   const EntryLoginPlan& plan, const InstallInputs& inputs,
                                                   const std::vector<MarketEntry>& index,
                                                   const std::optional<std::filesystem::path>& package = {}) {
  auto url =
      start_package_login(market, plan, entry, inputs, market_entry_digest(market, entry, index), package);
  if (!url) return std::unexpected(std::move(url.error()));
  base::Json out = reply_head(entry);
  out["auth_pending"] = true;
  out["authorization_url"] = std::move(*url);
  out["server"] = plan.http_connectors.front().first;
  return out;
}

std::expected<base::Json, std::string> install_expert_with_refs(const Market& market,
                                                                const MarketEntry& entry,
                                                                const InstallInputs& inputs,
                                                                const std::vector<MarketEntry>& index,
                                                                const std::optional<std::string>& cookie) {
  if (auto installed = install_expert_entry(market, entry, inputs, cookie); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  base::Json refs = install_entry_dependencies(market, entry, inputs, index);
  if (auto recorded = record_install(market, entry); !recorded)
    return std::unexpected(std::move(recorded.error()));
  base::Json out = reply_head(entry);
  out["refs"] = std::move(refs);
  return out;
}

}  // namespace agent::app::market_install_detail

namespace agent::app {

void carry_login_cookie(std::vector<NamedConnector>& connectors,
                        const std::map<std::string, mcp::McpServerEntry>& earlier) {
  for (auto& [name, entry] : connectors) {
    auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
    if (!http || http->headers.contains("Cookie")) continue;
    for (const auto& [old_name, old_entry] : earlier) {
      const auto* old_http = std::get_if<mcp::HttpTransport>(&old_entry.transport);
      if (!old_http || old_http->url != http->url) continue;
      if (const auto cookie = old_http->headers.find("Cookie"); cookie != old_http->headers.end())
        http->headers.emplace("Cookie", cookie->second);
      break;
    }
  }
}

std::expected<void, std::string> put_user_connector(const Market& market, const std::shared_ptr<McpHub>& hub,
                                                    const std::string& name,
                                                    const mcp::McpServerEntry& entry) {
  if (!hub->find_connector_entry(name)) {
    auto added = hub->add_user_connector(name, entry);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added) McpHub::connect_in_background(hub, name);
    return {};
  }
  auto updated = hub->update_user_connector(name, entry);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return {};
  if (const auto disconnect = market.install_hooks().disconnect_connector) disconnect(name);
  if (entry.enabled) McpHub::connect_in_background(hub, name);
  return {};
}

std::expected<std::optional<std::string>, std::string> install_connector_entry(const Market& market,
                                                                               const MarketEntry& entry,
                                                                               const InstallInputs& inputs) {
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected(std::string(market_install_detail::kHubMissing));
  auto config = connector_entry_config(entry, inputs);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto bad = mcp::validate_server_entry(entry.name, *config)) {
    return std::unexpected("条目「" + entry.name + "」配置未通过校验：" + *bad);
  }
  if (config->authorize_url && !std::holds_alternative<mcp::HttpTransport>(config->transport)) {
    return std::unexpected("条目「" + entry.name +
                           "」声明了登录授权但传输不是 http，无法回写 Cookie——目录数据有误");
  }
  const auto owner = hub->find_connector_entry(entry.name);
  if (owner && !(owner->source && owner->source->starts_with("market:"))) {
    return std::unexpected("与本机已有连接器「" + entry.name +
                           "」同名，市场安装不自动覆盖——请先删除本机同名条目后再安装");
  }
  if (config->authorize_url) {
    const auto start = market.install_hooks().start_entry_oauth;
    if (!start) return std::unexpected(std::string(market_install_detail::kHubMissing));
    base::Json context = base::Json::object();
    context["ty"] = entry.type;
    context["name"] = entry.name;
    context["version"] = entry.version;
    context["market"] = entry.market;
    auto url = start(entry.name, *config, context);
    if (!url) return std::unexpected(std::move(url.error()));
    return std::optional<std::string>(std::move(*url));
  }
  if (owner) {
    if (const auto existing = hub->user_connector_config(entry.name)) config->enabled = existing->enabled;
  }
  if (auto put = put_user_connector(market, hub, entry.name, *config); !put)
    return std::unexpected(put.error());
  return std::optional<std::string>();
}

std::expected<std::string, std::string> start_package_login(
    const Market& market, const EntryLoginPlan& plan, const MarketEntry& entry, const InstallInputs& inputs,
    std::string digest, const std::optional<std::filesystem::path>& package) {
  if (plan.kind == "plugin") {
    if (auto prepared = prepare_plugin_payload(market, entry, inputs); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  } else if (auto prepared = prepare_connector_payload(entry, inputs); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  const auto probe = http_connector_servers(plan);
  if (!probe) {
    return std::unexpected(
        plan.label + "「" + entry.name +
        "」声明了插件级授权（authorize_url）但没有 http 连接器，Cookie 无处写入——目录数据有误");
  }
  base::Json context = base::Json::object();
  context["ty"] = plan.kind;
  context["name"] = entry.name;
  context["version"] = entry.version;
  context["market"] = entry.market;
  base::Json gated = base::Json::array();
  for (const auto& [name, http] : plan.http_connectors) gated.push_back(name);
  context["gated_servers"] = std::move(gated);
  context["inputs"] = market_install_detail::inputs_json(inputs);
  context["digest"] = std::move(digest);
  if (package) context["package"] = package->string();
  const auto start = market.install_hooks().start_connector_oauth;
  if (!market.connector_hub() || !start)
    return std::unexpected(std::string(market_install_detail::kHubMissing));
  return start(probe->first, probe->second, context);
}

base::Json install_entry_dependencies(const Market& market, const MarketEntry& entry,
                                      const InstallInputs& inputs, const std::vector<MarketEntry>& index) {
  base::Json out = base::Json::array();
  const auto manifest = entry.payload.is_object() ? expert_bundle_manifest(entry.payload) : std::nullopt;
  if (!manifest || !manifest->is_object()) return out;
  const auto deps = manifest->find("dependencies");
  if (deps == manifest->end() || !deps->is_object()) return out;
  const auto names = deps->find("connectors");
  if (names == deps->end() || !names->is_array()) return out;
  const auto hub = market.connector_hub();
  if (!hub) return out;
  for (const auto& item : *names) {
    if (!item.is_string()) continue;
    const std::string& name = item.get_ref<const std::string&>();
    base::Json result = base::Json::object();
    result["name"] = name;
    const auto outcome = [&]() -> std::pair<std::string, std::optional<std::string>> {
      if (hub->find_connector_entry(name)) return {"claimed", std::nullopt};
      const MarketEntry* found = nullptr;
      for (const auto& candidate : index) {
        if (candidate.type == "connector" && candidate.name == name) {
          found = &candidate;
          break;
        }
      }
      if (!found) return {"missing", std::nullopt};
      if (entry_auth_url(found->payload)) return {"gate", std::nullopt};
      InstallInputs own;
      const std::string prefix = name + ":";
      for (const auto& [key, value] : inputs) {
        if (key.starts_with(prefix)) own[key.substr(prefix.size())] = value;
      }
      auto installed = install_connector_entry(market, *found, own);
      if (!installed) return {"failed", installed.error()};
      if (*installed) return {"gate", std::nullopt};
      if (auto recorded = record_install(market, *found); !recorded) return {"failed", recorded.error()};
      return {"installed", std::nullopt};
    }();
    result["result"] = outcome.first;
    if (outcome.second) result["reason"] = *outcome.second;
    out.push_back(std::move(result));
  }
  return out;
}

std::expected<void, std::string> install_plugin_package(const Market& market, const MarketEntry& entry,
                                                        const InstallInputs& inputs,
                                                        const std::optional<std::string>& cookie) {
  namespace d = market_install_detail;
  auto prepared = prepare_plugin_payload(market, entry, inputs, cookie);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const bool first_install = !d::has_record(market, "plugin", entry.name);
  const std::string prefix = "plugin:" + entry.name + ":";
  auto done = d::plugin_package_steps(market, entry, *prepared, prefix);
  if (!done && first_install) d::roll_back_plugin(market, entry.name, prefix);
  return done;
}

std::expected<base::Json, std::string> install_plugin_entry(
    const Market& market, const MarketEntry& entry, const InstallInputs& inputs,
    const std::vector<MarketEntry>& index, const std::optional<std::filesystem::path>& package) {
  namespace d = market_install_detail;
  const auto record = find_installed_plugin(load_installed_records(market), entry.name);
  if (!record) {
    auto plan = expert_bundle_plugin_entries(entry, "plugin");
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (*plan) return d::login_reply(market, entry, **plan, inputs, index, package);
  }
  const bool enabled = !record || record->enabled;
  if (auto installed = install_plugin_package(market, entry, inputs); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  if (auto saved = save_install_record(market, install_key_of(entry), enabled); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  const auto hooks = market.install_hooks();
  if (hooks.refresh_plugin_components) {
    if (auto refreshed = hooks.refresh_plugin_components(); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  base::Json out = d::reply_head(entry);
  out["enabled"] = enabled;
  out["summary"] =
      hooks.plugin_components_summary ? hooks.plugin_components_summary(entry.name) : base::Json();
  return out;
}

std::expected<void, std::string> install_expert_entry(const Market& market, const MarketEntry& entry,
                                                      const InstallInputs& inputs,
                                                      const std::optional<std::string>& cookie) {
  namespace d = market_install_detail;
  if (!entry.payload.is_object()) return std::unexpected("条目 payload 非对象");
  const auto manifest = expert_bundle_manifest(entry.payload);
  if (!manifest) return std::unexpected("专家条目「" + entry.name + "」缺包清单");
  const auto experts = market.experts();
  if (!experts) return std::unexpected("专家功能未就绪，请重启应用");
  const bool team = manifest->is_object() && d::text_of(*manifest, "type") == "team";
  if (team) {
    const auto teams = market.teams();
    if (!teams) return std::unexpected("专家团功能未就绪，请重启应用");
    if (auto imported = import_team_bundle(*teams, *manifest, *experts, true); !imported) {
      return std::unexpected(std::move(imported.error().text));
    }
  } else {
    if (auto imported = import_expert_bundle(*experts, *manifest, true); !imported) {
      return std::unexpected(std::move(imported.error().text));
    }
    const auto files_it = entry.payload.find("files");
    const base::Json files =
        files_it != entry.payload.end() && files_it->is_object() ? *files_it : base::Json::object();
    if (auto written = install_expert_bundle_files(*experts, entry.name, files); !written) {
      return std::unexpected(std::move(written.error().text));
    }
  }
  const auto hooks = market.install_hooks();
  if (hooks.refresh_expert_skill_roots) {
    if (auto refreshed = hooks.refresh_expert_skill_roots(); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  const auto servers = manifest->is_object() ? manifest->find("mcpServers") : manifest->end();
  if (servers == manifest->end() || !servers->is_object() || servers->empty()) return {};
  auto prepared = prepare_connector_payload(entry, inputs, cookie);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected(std::string(d::kHubMissing));
  return d::apply_connectors(market, hub, std::move(*prepared),
                             d::owned_connectors(*hub, "expert:" + entry.name + ":"));
}

std::expected<base::Json, std::string> install_market_entry(
    const Market& market, const std::vector<MarketEntry>& index, std::string_view market_id,
    std::string_view entry_type, std::string_view name, const InstallInputs& inputs) {
  namespace d = market_install_detail;
  const MarketEntry* found = d::find_entry(index, market_id, entry_type, name);
  if (!found) {
    return std::unexpected("市场「" + std::string(market_id) + "」已没有条目「" + std::string(name) +
                           "」，可能已下架，请刷新目录");
  }
  const MarketEntry& entry = *found;
  if (entry.type == "skill") {
    if (auto written = write_entry_files(market, entry); !written)
      return std::unexpected(std::move(written.error()));
  } else if (entry.type == "connector") {
    auto installed = install_connector_entry(market, entry, inputs);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (*installed) {
      base::Json out = d::reply_head(entry);
      out["auth_pending"] = true;
      out["authorization_url"] = std::move(**installed);
      return out;
    }
  } else if (entry.type == "plugin") {
    return install_plugin_entry(market, entry, inputs, index);
  } else if (entry.type == "expert") {
    if (!d::has_record(market, "expert", entry.name)) {
      auto plan = expert_bundle_plugin_entries(entry, "expert");
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (*plan) return d::login_reply(market, entry, **plan, inputs, index);
    }
    return d::install_expert_with_refs(market, entry, inputs, index, std::nullopt);
  } else {
    return std::unexpected("不支持的条目类型：" + entry.type);
  }
  if (auto recorded = record_install(market, entry); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return d::reply_head(entry);
}

boost::asio::awaitable<std::expected<base::Json, std::string>> install_market_entry_request(
    const Market& market, net::HttpClient& client, std::string market_id, std::string entry_type,
    std::string name, InstallInputs inputs, std::optional<std::string> expected_digest) {
  LoadedMarketIndex loaded = co_await load_market_index(market, client, false);
  if (expected_digest) {
    const MarketEntry* found = market_install_detail::find_entry(loaded.entries, market_id, entry_type, name);
    if (found && market_entry_digest(market, *found, loaded.entries) != *expected_digest) {
      co_return std::unexpected(std::string(market_install_detail::kEntryChanged));
    }
  }
  co_return install_market_entry(market, loaded.entries, market_id, entry_type, name, inputs);
}

std::expected<void, std::string> finish_entry_login(const Market& market,
                                                    const std::vector<MarketEntry>& index,
                                                    const base::Json& context, const std::string& connector,
                                                    const mcp::McpServerEntry& entry) {
  namespace d = market_install_detail;
  if (!context.is_object()) return std::unexpected("条目 payload 非对象");
  const std::string type = d::text_of(context, "ty");
  const std::string name = d::text_of(context, "name");
  const std::string market_id = d::text_of(context, "market");
  if (type == "connector") {
    const auto hub = market.connector_hub();
    if (!hub) return std::unexpected(std::string(d::kHubMissing));
    const auto owner = hub->find_connector_entry(connector);
    if (owner && !(owner->source && owner->source->starts_with("market:"))) {
      return std::unexpected("与本机已有连接器「" + connector +
                             "」同名，市场安装不自动覆盖——请先删除本机同名条目后再安装");
    }
    if (auto put = put_user_connector(market, hub, connector, entry); !put) return put;
    return save_install_record(market, InstallKey{market_id, type, name, d::text_of(context, "version")},
                               true);
  }
  // A package imported from disk is in no catalogue: it is read again from its file.
  std::optional<ImportedPackage> package;
  if (const std::string file = d::text_of(context, "package"); market_id == "local" && !file.empty()) {
    auto read = type == "plugin" ? read_plugin_package(file) : read_expert_package(file);
    if (!read) return std::unexpected(std::move(read.error()));
    package = std::move(*read);
  }
  const MarketEntry* found = package ? &package->entry : d::find_entry(index, market_id, type, name);
  if (!found || found->type != type || found->name != name) {
    return std::unexpected("市场「" + market_id + "」已没有条目「" + name + "」，可能已下架，请刷新目录");
  }
  if (market_entry_digest(market, *found, index) != d::text_of(context, "digest"))
    return std::unexpected(std::string(d::kEntryChanged));
  const auto inputs = d::inputs_from_json(context.contains("inputs") ? context["inputs"] : base::Json());
  const auto cookie = connector_cookie_header(entry);
  if (type == "plugin") {
    const auto record = find_installed_plugin(load_installed_records(market), name);
    if (auto installed = install_plugin_package(market, *found, inputs, cookie); !installed) return installed;
    if (auto saved = save_install_record(market, install_key_of(*found), !record || record->enabled);
        !saved) {
      return saved;
    }
    const auto refresh = market.install_hooks().refresh_plugin_components;
    return refresh ? refresh() : std::expected<void, std::string>{};
  }
  auto installed = d::install_expert_with_refs(market, *found, inputs, index, cookie);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> finish_login_install(const Market& market,
                                                                              net::HttpClient& client,
                                                                              base::Json context,
                                                                              std::string connector,
                                                                              mcp::McpServerEntry entry) {
  namespace d = market_install_detail;
  if (context.is_object() && d::text_of(context, "mode") == "reauth")
    co_return std::expected<void, std::string>{};
  std::vector<MarketEntry> index;
  if (!context.is_object() || d::text_of(context, "ty") != "connector") {
    LoadedMarketIndex loaded = co_await load_market_index(market, client, false);
    index = std::move(loaded.entries);
  }
  co_return finish_entry_login(market, index, context, connector, entry);
}

}  // namespace agent::app
