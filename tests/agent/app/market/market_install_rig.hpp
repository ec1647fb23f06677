// A market over a fresh data directory with its connector hub, expert and team registries and a
// log-in starter that records what it was handed; short builders of index entries.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::install_rig {

using base::Json;
using test_support::read_file;
using test_support::write_file;

// What one log-in start received.
struct StartedLogin {
  std::string kind;  // "entry" or "connector"
  std::string name;
  // A copy, so it can be examined after the call that passed it has returned.
  mcp::McpServerEntry entry;
  Json context;
};

// Members are initialised in declaration order. `dir` must stay first, because the paths and
// objects after it are built from dir.path(), and being destroyed last it outlives them.
struct InstallRig {
  test_support::TempDir dir;
  std::filesystem::path config = dir.path() / "config";
  std::shared_ptr<Market> market =
      std::make_shared<Market>(config, dir.path() / "skills", dir.path() / "plugins", dir.path() / "tmp");
  std::shared_ptr<McpHub> hub;
  std::shared_ptr<ExpertRegistry> experts = std::make_shared<ExpertRegistry>(dir.path() / "experts");
  std::shared_ptr<TeamRegistry> teams = std::make_shared<TeamRegistry>(dir.path() / "teams");
  // Shared between the rig and the hooks handed to the market, so a test sees each start as it is
  // recorded and the list lives as long as either holder.
  std::shared_ptr<std::vector<StartedLogin>> logins = std::make_shared<std::vector<StartedLogin>>();

  // With with_hub false the hub is still built, so `hub` is never null, but the market is not told
  // of it.
  explicit InstallRig(bool with_hub = true) {
    std::filesystem::create_directories(config);
    hub = std::make_shared<McpHub>(config / "mcp.json", dir.path(), ToolRegistry());
    if (with_hub) market->attach_connector_hub(hub);
    market->attach_registries(experts, teams);
    MarketInstallHooks hooks;
    // Makes one hook per kind. The list and the kind are captured by value since the hooks outlive
    // this constructor; references to its locals would dangle. Calling starter("entry") and then
    // the hook with "web" records kind "entry" and name "web" and returns an address ending in
    // "server=web".
    const auto starter = [logins = logins](std::string kind) {
      return [logins, kind](std::string_view name, const mcp::McpServerEntry& entry,
                            const Json& context) -> std::expected<std::string, std::string> {
        logins->push_back({kind, std::string(name), entry, context});
        return "https://login.example/start?server=" + std::string(name);
      };
    };
    hooks.start_entry_oauth = starter("entry");
    hooks.start_connector_oauth = starter("connector");
    market->attach_install_hooks(std::move(hooks));
  }

  // Loads the records again at each call, so a test sees the state after its latest step and not
  // an old copy.
  std::vector<InstalledRecord> records() const { return load_installed_records(*market); }
  // Only composes the path; the folder need not exist.
  std::filesystem::path plugin_dir(const std::string& name) const { return dir.path() / "plugins" / name; }
};

// The admitted entries of an index of source `market` holding `entries`.
inline std::vector<MarketEntry> index_of(const std::vector<Json>& entries,
                                         const std::string& market = "demo") {
  // Goes through the real reader, so defaults are filled in and a refused entry is simply absent.
  // Check the size before indexing if an entry might be refused.
  Json document = Json::object();
  document["entries"] = Json(entries);
  return parse_market_index(market, document.dump()).entries;
}

// The default body is named "notes". Since the reader wants front matter and entry name to agree,
// any other name needs its own body to be admitted.
inline Json skill_entry(const std::string& name, const std::string& body = "---\nname: notes\n---\n") {
  return {
      {"type", "skill"}, {"name", name}, {"version", "1.0.0"}, {"skill", {{"files", {{"SKILL.md", body}}}}}};
}

inline Json connector_entry(const std::string& name, Json connector, const std::string& version = "1.0.0") {
  return {{"type", "connector"}, {"name", name}, {"version", version}, {"connector", std::move(connector)}};
}

inline Json http_config(const std::string& url) { return {{"type", "http"}, {"url", url}}; }

// A plug-in whose manifest is inline; `manifest` gets the name filled in.
inline Json plugin_entry(const std::string& name, Json manifest, Json files,
                         const std::string& version = "1.0.0") {
  // Overwrites a name the caller may have set, because the reader refuses a manifest whose name
  // differs from the entry's.
  manifest["name"] = name;
  return {{"type", "plugin"},
          {"name", name},
          {"version", version},
          {"plugin", {{"manifest", std::move(manifest)}, {"files", std::move(files)}}}};
}

inline Json expert_entry(const std::string& name, Json manifest_extra = Json::object()) {
  Json manifest{{"format", "zel-expert-bundle/1"},
                {"type", "expert"},
                {"profile", {{"id", name}, {"name", "Analyst"}, {"prompt", "Answer with numbers."}}}};
  // Replaces whole members at the top of the manifest and does not merge. Passing a "profile"
  // discards the default id, name and prompt, so the new one must bring all it needs.
  for (auto& [key, value] : manifest_extra.items()) manifest[key] = value;
  return {{"type", "expert"},
          {"name", name},
          {"version", "2.0.0"},
          {"expert", {{"manifest", std::move(manifest)}}}};
}

// A plug-in with an http connector "web", a stdio connector "local" that uses both placeholders,
// a sensitive required setting and two files.
inline Json kit_plugin(Json files = {{"README.md", "v1"}, {"old.txt", "old"}}, bool with_local = true) {
  // Declaring connectors is enough for the reader, which refuses a plug-in only when it has no
  // component at all; no skills are needed here.
  Json servers{{"web", http_config("https://kit.example/mcp")}};
  // Turning this off leaves only "web", giving a second form of the same plug-in with one
  // connector fewer.
  if (with_local) {
    servers["local"] = {{"type", "stdio"},
                        {"command", "${CLAUDE_PLUGIN_ROOT}/bin/run"},
                        {"args", {"--token=${user_config.token}"}}};
  }
  // The extra braces around the setting make userConfig an array holding one object.
  Json manifest{{"mcpServers", servers},
                {"userConfig", {{{"key", "token"}, {"sensitive", true}, {"required", true}}}}};
  return plugin_entry("kit", manifest, files);
}

}  // namespace agent::app::install_rig
