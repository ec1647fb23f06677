#include "agent/app/hooks/hooks_plugin.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/hooks/hooks_file.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"
#include "crypto/sha256.hpp"

namespace agent::app::hooks_plugin_detail {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(from, start);
    out.append(text.substr(start, found - start));
    if (found == std::string_view::npos) return out;
    out.append(to);
    start = found + from.size();
  }
}

// A command as declared, before any placeholder is expanded.
struct RawCommand {
  std::string command;
  std::vector<std::string> args;
  PluginConfigValues env;
};

// Lower-case hex SHA-256 of the compact JSON {"plugin","event","matcher","command","args","env"}.
std::string hook_id(std::string_view plugin, std::string_view event, std::string_view matcher,
                    const RawCommand& raw) {
  std::string text;
  base::JsonWriter writer(text);
  writer.begin_object();
  writer.key("plugin");
  writer.string(plugin);
  writer.key("event");
  writer.string(event);
  writer.key("matcher");
  writer.string(matcher);
  writer.key("command");
  writer.string(raw.command);
  writer.key("args");
  writer.begin_array();
  for (const std::string& arg : raw.args) writer.string(arg);
  writer.end_array();
  writer.key("env");
  writer.begin_object();
  for (const auto& [key, value] : raw.env) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  writer.end_object();
  return base::hex_encode(crypto::sha256(base::as_bytes(text)));
}

std::optional<RawCommand> raw_command(const base::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return std::nullopt;
  RawCommand raw;
  raw.command = command->get<std::string>();
  if (base::trim_unicode_space(raw.command).empty()) return std::nullopt;
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    for (const base::Json& arg : *args)
      if (arg.is_string()) raw.args.push_back(arg.get<std::string>());
  }
  if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
    for (const auto& [key, value] : env->items())
      if (value.is_string()) raw.env[key] = value.get<std::string>();
  }
  return raw;
}

}  // namespace agent::app::hooks_plugin_detail

namespace agent::app {

std::string path_to_slash(const std::filesystem::path& path) {
  std::string text = base::lossy_utf8(base::as_bytes(path.native()));
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::string substitute_plugin_root(std::string_view text, std::string_view root) {
  return hooks_plugin_detail::replace_all(text, kPluginRootPlaceholder, root);
}

std::string substitute_user_config(std::string_view text, const PluginConfigValues& values) {
  std::string out(text);
  for (const auto& [key, value] : values)
    out = hooks_plugin_detail::replace_all(out, "${user_config." + key + "}", value);
  return out;
}

std::string expand_plugin_placeholders(std::string_view root, const PluginConfigValues& values,
                                       std::string_view text) {
  return substitute_user_config(substitute_plugin_root(text, root), values);
}

std::vector<HookSpec> load_plugin_hooks(const PluginHookSource& source) {
  auto text = read_hooks_text(source.root / kPluginHooksFile);
  if (!text) return {};
  return plugin_hooks_of_text(source, *text);
}

std::vector<HookSpec> plugin_hooks_of_text(const PluginHookSource& source, std::string_view text) {
  using namespace hooks_plugin_detail;
  auto file = base::parse_json_text(text, &base::decode_json_value);
  if (!file || !file->is_object()) return {};
  const auto hooks = file->find("hooks");
  if (hooks == file->end() || !hooks->is_object()) return {};
  const std::string root = path_to_slash(source.root);
  const auto expand = [&](std::string_view value) {
    return expand_plugin_placeholders(root, source.user_config, value);
  };
  std::vector<HookSpec> out;
  for (std::string_view event : kHookEvents) {
    const auto groups = hooks->find(std::string(event));
    if (groups == hooks->end() || !groups->is_array()) continue;
    for (const base::Json& group : *groups) {
      if (!group.is_object()) continue;
      std::string matcher;
      if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
      const auto commands = group.find("hooks");
      if (commands == group.end() || !commands->is_array()) continue;
      for (const base::Json& entry : *commands) {
        auto raw = raw_command(entry);
        if (!raw) continue;
        HookSpec spec;
        spec.plugin = source.name;
        spec.event = std::string(event);
        spec.matcher = matcher;
        spec.fingerprint = hook_id(source.name, event, matcher, *raw);
        spec.program = expand(raw->command);
        for (const std::string& arg : raw->args) spec.args.push_back(expand(arg));
        for (const auto& [key, value] : raw->env) spec.env[key] = expand(value);
        spec.workspace = source.workspace;
        out.push_back(std::move(spec));
      }
    }
  }
  return out;
}

}  // namespace agent::app
