#include "agent/app/market/market_install_connectors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app::install_connectors_detail {

struct AuthInput {
  std::string key;
  std::string label;
  bool required = true;
  std::string prefix;
};

std::optional<AuthInput> auth_input(const base::Json& decl) {
  if (!decl.is_object()) return std::nullopt;
  const auto key = decl.find("key");
  if (key == decl.end() || !key->is_string()) return std::nullopt;
  AuthInput out;
  out.key = std::string(base::trim_unicode_space(key->get_ref<const std::string&>()));
  if (out.key.empty()) return std::nullopt;
  const auto label = decl.find("label");
  out.label = label != decl.end() && label->is_string() ? label->get<std::string>() : out.key;
  const auto required = decl.find("required");
  if (required != decl.end() && required->is_boolean()) out.required = required->get<bool>();
  const auto prefix = decl.find("prefix");
  if (prefix != decl.end() && prefix->is_string()) out.prefix = prefix->get<std::string>();
  return out;
}

// `connector` empty for a connector entry (plain keys and message), else the package connector.
std::expected<void, std::string> apply_sign_in(const std::vector<base::Json>& decls,
                                               const InstallInputs& inputs, std::string_view connector,
                                               mcp::Transport& transport) {
  for (const auto& item : decls) {
    const auto decl = auth_input(item);
    if (!decl) continue;
    const std::string key = connector.empty() ? decl->key : std::string(connector) + ":" + decl->key;
    const auto found = inputs.find(key);
    const std::string value =
        found == inputs.end() ? std::string() : std::string(base::trim_unicode_space(found->second));
    if (!value.empty()) {
      if (auto* http = std::get_if<mcp::HttpTransport>(&transport))
        http->headers[decl->key] = decl->prefix + value;
      continue;
    }
    if (!decl->required) continue;
    if (connector.empty()) return std::unexpected("需要填写「" + decl->label + "」才能安装");
    return std::unexpected("连接器「" + std::string(connector) + "」需要填写「" + decl->label + "」才能安装");
  }
  return {};
}

void set_cookie(mcp::Transport& transport, const std::optional<std::string>& cookie) {
  auto* http = std::get_if<mcp::HttpTransport>(&transport);
  if (cookie && http && !http->headers.contains("Cookie")) http->headers["Cookie"] = *cookie;
}

// The configuration check of a plug-in or bundle connector; a log-in page there is refused, since
// the log-in belongs to the package (`level`: where the manifest should name it instead).
std::expected<ConnectorSpec, std::string> package_spec(const std::string& where, const std::string& connector,
                                                       const base::Json& config, std::string_view level) {
  auto spec = check_connector_config(config);
  if (!spec) return std::unexpected(where + "连接器「" + connector + "」配置非法：" + spec.error());
  if (spec->authorize_url) {
    return std::unexpected(where + "连接器「" + connector + "」声明了 authorize_url/login_url——认证已上移" +
                           std::string(level) + "authorize_url，授权 Cookie 会自动注入全部 http 连接器");
  }
  return spec;
}

// Sign-in values, the log-in's cookie, the tag, and the check every connector passes.
std::expected<mcp::McpServerEntry, std::string> package_connector(
    const std::string& where, const std::string& connector, ConnectorSpec spec, const InstallInputs& inputs,
    const std::optional<std::string>& cookie, std::string source, bool enabled) {
  if (auto applied = apply_sign_in(spec.auth_inputs, inputs, connector, spec.transport); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  set_cookie(spec.transport, cookie);
  auto finished = package_connector_entry(std::move(spec), std::move(source), enabled);
  if (auto bad = mcp::validate_server_entry(connector, finished)) {
    return std::unexpected(where + "的连接器配置未通过校验：" + *bad);
  }
  return finished;
}

const base::Json* servers_of(const base::Json& manifest) {
  if (!manifest.is_object()) return nullptr;
  const auto servers = manifest.find("mcpServers");
  return servers != manifest.end() && servers->is_object() ? &*servers : nullptr;
}

}  // namespace agent::app::install_connectors_detail

namespace agent::app {

void expand_plugin_connector_placeholders(mcp::Transport& transport, const std::filesystem::path& plugin_dir,
                                          const PluginConfigValues& values) {
  const std::string root = path_to_slash(plugin_dir);
  // User values first, then the root: a value that names the root placeholder gets the root too.
  const auto expand = [&](std::string& text) {
    text = substitute_plugin_root(substitute_user_config(text, values), root);
  };
  if (auto* http = std::get_if<mcp::HttpTransport>(&transport)) {
    expand(http->url);
    for (auto& [name, value] : http->headers) expand(value);
    return;
  }
  auto& stdio = std::get<mcp::StdioTransport>(transport);
  expand(stdio.command);
  for (auto& arg : stdio.args) expand(arg);
  for (auto& [name, value] : stdio.env) expand(value);
}

mcp::McpServerEntry package_connector_entry(ConnectorSpec spec, std::string source, bool enabled) {
  mcp::McpServerEntry out;
  out.enabled = enabled;
  out.transport = std::move(spec.transport);
  out.approval = std::move(spec.approval);
  out.oauth = std::move(spec.oauth);
  out.description = std::move(spec.description);
  out.source = std::move(source);
  return out;
}

std::optional<std::string> entry_auth_url(const base::Json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* member : {"authorize_url", "login_url"}) {
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string()) continue;
    const auto& url = it->get_ref<const std::string&>();
    if (base::trim_unicode_space(url).empty()) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

std::expected<mcp::McpServerEntry, std::string> connector_entry_config(const MarketEntry& entry,
                                                                       const InstallInputs& inputs) {
  namespace d = install_connectors_detail;
  const base::Json& payload = entry.payload;
  const base::Json empty = base::Json::object();
  const base::Json& object = payload.is_object() ? payload : empty;
  mcp::McpServerEntry out;
  const auto transport_it = object.find("transport");
  auto transport =
      base::json::decode_value<mcp::Transport>(transport_it == object.end() ? base::Json() : *transport_it);
  if (!transport)
    return std::unexpected("条目「" + entry.name + "」transport 非法：" + transport.error().display());
  out.transport = std::move(*transport);

  std::vector<base::Json> decls;
  if (const auto it = object.find("auth_inputs"); it != object.end() && it->is_array()) {
    decls.assign(it->begin(), it->end());
  }
  if (auto applied = d::apply_sign_in(decls, inputs, "", out.transport); !applied) {
    return std::unexpected(std::move(applied.error()));
  }

  const auto approval_it = object.find("approval");
  std::string approval = approval_it != object.end() && approval_it->is_string()
                             ? approval_it->get<std::string>()
                             : "on_request";
  std::replace(approval.begin(), approval.end(), '_', '-');
  if (approval != "on-request" && approval != "always" && approval != "never") {
    return std::unexpected("条目「" + entry.name + "」approval 非法：" + approval);
  }
  out.approval = std::move(approval);
  if (const auto it = object.find("oauth"); it != object.end() && it->is_boolean() && it->get<bool>()) {
    out.oauth = mcp::OAuthCfg{};
  }
  out.authorize_url = entry_auth_url(object);
  if (!base::trim_unicode_space(entry.description).empty()) {
    out.description = entry.description;
  } else if (const auto it = object.find("description"); it != object.end() && it->is_string()) {
    out.description = it->get<std::string>();
  }
  out.source = "market:" + entry.market + ":" + entry.name;
  out.enabled = true;
  return out;
}

std::expected<PreparedPlugin, std::string> prepare_plugin_payload(const Market& market,
                                                                  const MarketEntry& entry,
                                                                  const InstallInputs& inputs,
                                                                  const std::optional<std::string>& cookie) {
  namespace d = install_connectors_detail;
  const std::string& name = entry.name;
  if (!entry.payload.is_object()) return std::unexpected("条目 payload 非对象");
  const auto manifest = plugin_payload_manifest(entry.payload);
  if (!manifest) {
    return std::unexpected("插件条目「" + name +
                           "」缺 manifest（内联或 zel-plugin/.claude-plugin 清单文件）");
  }
  const auto files = entry.payload.find("files");
  if (files == entry.payload.end() || !files->is_object() || files->empty()) {
    return std::unexpected("插件条目「" + name + "」缺少 inline files");
  }
  for (const auto& [key, value] : files->items()) {
    if (auto checked = check_entry_file_key(key); !checked) {
      return std::unexpected("条目「" + name + "」文件键非法：" + checked.error());
    }
    if (!value.is_string()) return std::unexpected("条目「" + name + "」文件 " + key + " 的内容不是字符串");
  }
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected("连接器功能未就绪，请重启应用");
  const auto record = find_installed_plugin(load_installed_records(market), name);
  const bool enabled = !record || record->enabled;
  const auto plugin_dir = plugin_dir_path(market, name);

  PreparedPlugin out;
  out.config_keys = manifest_user_config(*manifest);
  auto values = validate_user_config_values(out.config_keys, inputs);
  if (!values) return std::unexpected(std::move(values.error()));
  out.config_values = std::move(*values);

  const base::Json* servers = d::servers_of(*manifest);
  if (!servers) return out;
  for (const auto& [connector, config] : servers->items()) {
    const std::string where = "插件「" + name + "」";
    auto spec = d::package_spec(where, connector, config, "插件级：请在插件清单顶层声明一次 ");
    if (!spec) return std::unexpected(std::move(spec.error()));
    expand_plugin_connector_placeholders(spec->transport, plugin_dir, out.config_values);
    std::string source = "plugin:" + name + ":" + connector;
    if (const auto owner = hub->find_connector_entry(connector); owner && owner->source != source) {
      return std::unexpected("插件「" + name + "」的连接器「" + connector +
                             "」与本机已有连接器同名，不自动覆盖——请先删除本机同名连接器后再安装");
    }
    auto finished =
        d::package_connector(where, connector, std::move(*spec), inputs, cookie, std::move(source), enabled);
    if (!finished) return std::unexpected(std::move(finished.error()));
    out.connectors.emplace_back(connector, std::move(*finished));
  }
  return out;
}

std::expected<std::vector<NamedConnector>, std::string> prepare_connector_payload(
    const MarketEntry& entry, const InstallInputs& inputs, const std::optional<std::string>& cookie) {
  namespace d = install_connectors_detail;
  const std::string& name = entry.name;
  if (!entry.payload.is_object()) return std::unexpected("条目 payload 非对象");
  const auto manifest = expert_bundle_manifest(entry.payload);
  if (!manifest) return std::unexpected("专家条目「" + name + "」缺包清单");
  std::vector<NamedConnector> out;
  const base::Json* servers = d::servers_of(*manifest);
  if (!servers) return out;
  for (const auto& [connector, config] : servers->items()) {
    const std::string where = "专家包「" + name + "」";
    auto spec = d::package_spec(where, connector, config, "包级：请在清单顶层声明一次 ");
    if (!spec) return std::unexpected(std::move(spec.error()));
    auto finished = d::package_connector(where, connector, std::move(*spec), inputs, cookie,
                                         "expert:" + name + ":" + connector, true);
    if (!finished) return std::unexpected(std::move(finished.error()));
    out.emplace_back(connector, std::move(*finished));
  }
  return out;
}

std::expected<std::optional<EntryLoginPlan>, std::string> plugin_manifest_summary(
    std::string_view kind, std::string_view label, std::string_view entry, const base::Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  std::optional<std::string> url;
  if (const auto it = manifest.find("authorize_url"); it != manifest.end() && it->is_string()) {
    url = it->get<std::string>();
  } else if (const auto login = manifest.find("login_url"); login != manifest.end() && login->is_string()) {
    url = login->get<std::string>();
  }
  if (!url || base::trim_unicode_space(*url).empty()) return std::nullopt;
  EntryLoginPlan plan{*url, {}, std::string(kind), std::string(label)};
  if (const base::Json* servers = install_connectors_detail::servers_of(manifest)) {
    for (const auto& [connector, config] : servers->items()) {
      auto spec = check_connector_config(config);
      if (!spec) {
        return std::unexpected(std::string(label) + "「" + std::string(entry) + "」连接器「" + connector +
                               "」配置非法：" + spec.error());
      }
      if (auto* http = std::get_if<mcp::HttpTransport>(&spec->transport)) {
        plan.http_connectors.emplace_back(connector, std::move(*http));
      }
    }
  }
  return plan;
}

std::expected<std::optional<EntryLoginPlan>, std::string> expert_bundle_plugin_entries(
    const MarketEntry& entry, std::string_view kind) {
  if (!entry.payload.is_object()) return std::unexpected("条目 payload 非对象");
  const bool plugin = kind == "plugin";
  const std::string label = plugin ? "插件" : "专家包";
  const auto manifest =
      plugin ? plugin_payload_manifest(entry.payload) : expert_bundle_manifest(entry.payload);
  if (!manifest) return std::unexpected(label + "条目「" + entry.name + "」缺包清单");
  return plugin_manifest_summary(plugin ? "plugin" : "expert", label, entry.name, *manifest);
}

std::optional<NamedConnector> http_connector_servers(const EntryLoginPlan& plan) {
  if (plan.http_connectors.empty()) return std::nullopt;
  const auto& [name, http] = plan.http_connectors.front();
  mcp::McpServerEntry probe;
  probe.enabled = false;
  probe.transport = http;
  probe.approval = "on-request";
  probe.authorize_url = plan.authorize_url;
  return NamedConnector{name, std::move(probe)};
}

std::optional<std::string> connector_cookie_header(const std::optional<mcp::McpServerEntry>& entry) {
  if (!entry) return std::nullopt;
  const auto* http = std::get_if<mcp::HttpTransport>(&entry->transport);
  if (!http) return std::nullopt;
  const auto it = http->headers.find("Cookie");
  if (it == http->headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace agent::app
