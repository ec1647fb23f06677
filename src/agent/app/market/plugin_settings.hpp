// An installed plug-in's manifest and settings: the "userConfig" declarations of its manifest, the
// values the user gave (plugin-config/<dir>.json beside the plug-ins directory, with a copy in the
// plug-in's own config.json), their checks, and the settings view with secrets masked. Both
// settings files may hold secrets and are written readable by the owner alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/hooks/hooks_plugin.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

inline constexpr std::string_view kMaskedSetting = "******";

// plugins/<dir> of the plug-in.
std::filesystem::path plugin_dir_path(const Market& market, std::string_view plugin);
// plugin-config/<dir>.json in the parent of the plug-ins directory (inside it when it has none).
std::filesystem::path plugin_config_path(const Market& market, std::string_view plugin);

// zel-plugin/plugin.json, else .claude-plugin/plugin.json: the first that can be read, parsed as
// any JSON value; none when neither reads or the first readable one is not JSON.
std::optional<base::Json> load_plugin_manifest(const Market& market, std::string_view plugin);
// Whether the installed plug-in's manifest names a log-in page ("authorize_url", else
// "login_url", taken when it is a text and counted when not blank).
bool plugin_auth_url(const Market& market, std::string_view plugin);

// The "userConfig" items whose "key" is a non-blank text, copied whole, in order.
std::vector<base::Json> manifest_user_config(const base::Json& manifest);

// Defaults, then stored values, then supplied ones (trimmed; blank or "******" keeps what was
// there), checked against "options" and the "boolean" and "number" types; the first failing
// declaration's message. Only declared keys that got a value are in the result.
std::expected<PluginConfigValues, std::string> validate_user_config_values(
    const std::vector<base::Json>& decls, const PluginConfigValues& supplied,
    const PluginConfigValues* stored = nullptr);

// The text members of the stored "values"; none on any failure.
PluginConfigValues read_plugin_config(const Market& market, std::string_view plugin);
// {"decl": declarations, "values": {key: value}} with sensitive non-empty values as "******".
base::Json plugin_config_view(const Market& market, std::string_view plugin);

// Writes {"values", "updated_at"} to the settings file and {"values"} to the plug-in's config.json,
// both compact and mode 0600. "创建 plugin-config 目录失败：", "写插件配置失败：" or
// "写插件配置视图失败：" with the error's text (the first file stays written after the third).
std::expected<void, std::string> save_plugin_config(const Market& market, std::string_view plugin,
                                                    const PluginConfigValues& values);

}  // namespace agent::app
