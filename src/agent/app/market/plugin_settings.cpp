#include "agent/app/market/plugin_settings.hpp"

#include "agent/app/market/plugin_manifest.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app::plugin_settings_detail {

constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

std::optional<std::string> member_text(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed_key(const base::Json& decl) {
  const auto key = member_text(decl, "key");
  return key ? std::string(base::trim_unicode_space(*key)) : std::string();
}

bool reads_as_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && text.find('(') == std::string_view::npos;
}

// The checks of one value that is present; the (possibly normalised) value or the message.
std::expected<std::string, std::string> checked_value(const base::Json& decl, const std::string& label,
                                                      std::string value) {
  if (const auto options = decl.find("options");
      options != decl.end() && options->is_array() && !options->empty()) {
    std::string listed;
    bool found = false;
    for (const auto& option : *options) {
      if (!option.is_string()) continue;
      const auto& text = option.get_ref<const std::string&>();
      if (text == value) found = true;
      if (!listed.empty()) listed += " / ";
      listed += text;
    }
    if (!found) return std::unexpected("「" + label + "」的值必须是：" + listed);
  }
  const std::string type = member_text(decl, "type").value_or("string");
  if (type == "boolean") {
    if (value == "1" || value == "true") return std::string("true");
    if (value == "0" || value == "false") return std::string("false");
    return std::unexpected("「" + label + "」必须是 true/false");
  }
  if (type == "number" && !reads_as_number(value)) return std::unexpected("「" + label + "」必须是数字");
  return value;
}

std::expected<void, std::string> write_owner_only(const std::filesystem::path& path,
                                                  const base::Json& value) {
  const std::string text = value.dump();
  auto written = base::write_atomic(path, base::as_bytes(std::string_view(text)), kOwnerOnly);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace agent::app::plugin_settings_detail

namespace agent::app {

std::filesystem::path plugin_dir_path(const Market& market, std::string_view plugin) {
  return market.plugins_dir() / plugin_dir_name(plugin);
}

std::filesystem::path plugin_config_path(const Market& market, std::string_view plugin) {
  const auto& plugins = market.plugins_dir();
  const std::filesystem::path base = plugins.has_parent_path() ? plugins.parent_path() : plugins;
  return base / "plugin-config" / (plugin_dir_name(plugin) + ".json");
}

std::optional<base::Json> load_plugin_manifest(const Market& market, std::string_view plugin) {
  return read_plugin_manifest_dir(plugin_dir_path(market, plugin));
}

bool plugin_auth_url(const Market& market, std::string_view plugin) {
  namespace d = plugin_settings_detail;
  const auto manifest = load_plugin_manifest(market, plugin);
  if (!manifest) return false;
  auto url = d::member_text(*manifest, "authorize_url");
  if (!url) url = d::member_text(*manifest, "login_url");
  return url && !base::trim_unicode_space(*url).empty();
}

std::vector<base::Json> manifest_user_config(const base::Json& manifest) {
  std::vector<base::Json> out;
  if (!manifest.is_object()) return out;
  const auto items = manifest.find("userConfig");
  if (items == manifest.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!plugin_settings_detail::trimmed_key(item).empty()) out.push_back(item);
  }
  return out;
}

std::expected<PluginConfigValues, std::string> validate_user_config_values(
    const std::vector<base::Json>& decls, const PluginConfigValues& supplied,
    const PluginConfigValues* stored) {
  namespace d = plugin_settings_detail;
  PluginConfigValues out;
  for (const auto& decl : decls) {
    const std::string key = d::trimmed_key(decl);
    if (key.empty()) continue;
    const std::string label = d::member_text(decl, "label").value_or(key);
    std::optional<std::string> value;
    if (const auto def = decl.find("default"); def != decl.end() && !def->is_null()) {
      value = def->is_string() ? def->get<std::string>() : def->dump();
    }
    if (stored) {
      if (const auto it = stored->find(key); it != stored->end()) value = it->second;
    }
    // The view names a setting by its key as written: a value sent back under it counts too.
    auto it = supplied.find(key);
    if (it == supplied.end()) it = supplied.find(*d::member_text(decl, "key"));
    if (it != supplied.end()) {
      const std::string given(base::trim_unicode_space(it->second));
      if (!given.empty() && given != kMaskedSetting) value = given;
    }
    if (value && !value->empty()) {
      auto checked = d::checked_value(decl, label, std::move(*value));
      if (!checked) return std::unexpected(std::move(checked.error()));
      out[key] = std::move(*checked);
      continue;
    }
    const auto required = decl.find("required");
    if (required != decl.end() && required->is_boolean() && required->get<bool>()) {
      return std::unexpected("需要填写「" + label + "」才能完成");
    }
  }
  return out;
}

PluginConfigValues read_plugin_config(const Market& market, std::string_view plugin) {
  PluginConfigValues out;
  const auto file = base::read_stored_file(plugin_config_path(market, plugin));
  if (!file || !*file || !base::is_valid_utf8(**file)) return out;
  auto document = base::parse_json_text(**file, base::decode_json_value);
  if (!document || !document->is_object()) return out;
  const auto values = document->find("values");
  if (values == document->end() || !values->is_object()) return out;
  for (const auto& [key, value] : values->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

base::Json plugin_config_view(const Market& market, std::string_view plugin) {
  base::Json decl = base::Json::array();
  base::Json values = base::Json::object();
  const auto manifest = load_plugin_manifest(market, plugin);
  const auto decls = manifest ? manifest_user_config(*manifest) : std::vector<base::Json>{};
  const auto stored = read_plugin_config(market, plugin);
  for (const auto& item : decls) {
    // Shown under the key as written; a save stores it under the trimmed key, which is looked up
    // when nothing is stored under the written one.
    const std::string key = item["key"].get<std::string>();
    auto it = stored.find(key);
    if (it == stored.end()) it = stored.find(plugin_settings_detail::trimmed_key(item));
    std::string value = it == stored.end() ? std::string() : it->second;
    const auto sensitive = item.find("sensitive");
    if (sensitive != item.end() && sensitive->is_boolean() && sensitive->get<bool>() && !value.empty()) {
      value = std::string(kMaskedSetting);
    }
    values[key] = std::move(value);
    decl.push_back(item);
  }
  base::Json out = base::Json::object();
  out["decl"] = std::move(decl);
  out["values"] = std::move(values);
  return out;
}

std::expected<void, std::string> save_plugin_config(const Market& market, std::string_view plugin,
                                                    const PluginConfigValues& values) {
  namespace d = plugin_settings_detail;
  const auto path = plugin_config_path(market, plugin);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("创建 plugin-config 目录失败：" + base::os_error_text(ec.value()));
  base::Json value_object = base::Json::object();
  for (const auto& [key, value] : values) value_object[key] = value;
  base::Json stored = base::Json::object();
  stored["values"] = value_object;
  stored["updated_at"] = install_timestamp();
  if (auto written = d::write_owner_only(path, stored); !written) {
    return std::unexpected("写插件配置失败：" + written.error());
  }
  base::Json view = base::Json::object();
  view["values"] = std::move(value_object);
  if (auto written = d::write_owner_only(plugin_dir_path(market, plugin) / "config.json", view); !written) {
    return std::unexpected("写插件配置视图失败：" + written.error());
  }
  return {};
}

}  // namespace agent::app
