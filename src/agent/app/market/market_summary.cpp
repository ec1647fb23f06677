/*
 * Turns a market entry's payload into the JSON view shown for it, choosing the shape by the
 * entry's type. The lookups in the detail namespace take JSON of whatever shape and answer null or
 * nothing where a member is missing, so the builders chain them without checks. Connector
 * configurations go through check_connector_config first; what it accepts is described from the
 * resulting transport, what it refuses from the raw JSON. The same row builders are exported for
 * callers that hold only a manifest or a profile. Disk access is limited to existence tests, which
 * fill the "local" marks.
 */
#include "agent/app/market/market_summary.hpp"

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/core/front_matter.hpp"
#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/hooks/hook_rows_view.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_install_connectors.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/utf8.hpp"

namespace agent::app::market_summary_detail {

using base::Json;

// A member copied, or null when the value is not an object or lacks it.
Json clone(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Returns a reference, either into `object` or to one shared static null, so lookups can be nested
// without copying. The result lives no longer than `object`: bind the outer value to a local
// first, never pass a temporary whose member is used later.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Keeps "not a text" apart from "an empty text": a missing key, a number or null gives nullopt,
// while "" comes back as "". Callers put their own default behind it with value_or.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json& value = member_or_null(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The front matter of the file `path` in a files map, when it is there as text.
std::optional<FrontMatter> file_front_matter(const Json& files, const std::string& path) {
  // The path must equal the stored key exactly, for example "skills/review/SKILL.md"; nothing is
  // normalised and the disk is not consulted.
  const Json& text = member_or_null(files, path);
  if (!text.is_string()) return std::nullopt;
  return parse_md_frontmatter(text.get_ref<const std::string&>());
}

// "skills/review" gives "review"; a path without a slash comes back whole.
std::string last_segment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The error_code overload keeps filesystem errors from being thrown: a path that cannot be
// examined, say for lack of permission, counts as absent.
bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// The package's log-in page: "authorize_url" when it is text, else "login_url"; null when the
// chosen text is blank.
Json authorize_url_of(const Json& manifest) {
  // The fallback is taken only when "authorize_url" is no text at all. A blank "authorize_url"
  // beside a filled "login_url" therefore gives null. The blank test trims, but the text returned
  // is untrimmed.
  auto url = text_of(manifest, "authorize_url");
  if (!url) url = text_of(manifest, "login_url");
  if (!url || base::trim_unicode_space(*url).empty()) return nullptr;
  return *url;
}

// The variables a stdio connector starts with: the checked transport's, else the configuration's
// "env" as written; the empty object when it sets none.
Json connector_env(const mcp::Transport* transport, const Json& server) {
  // Unlike transport_run_view, this keeps the variables' values as well as their names. A null
  // `transport` means no checked transport is at hand and sends the lookup to the raw JSON.
  Json env = Json::object();
  if (const auto* stdio = transport ? std::get_if<mcp::StdioTransport>(transport) : nullptr) {
    for (const auto& [name, value] : stdio->env) env[name] = value;
    return env;
  }
  const Json& written = member_or_null(server, "env");
  return written.is_object() ? written : env;
}

// Which package a connector row describes: a plug-in's rows name the transport "type" and carry the
// approval as written and the OAuth setting; a bundle's name it "kind" and carry the approval the
// install gives it. Both carry "run", what the connector starts (transport_run_view).
enum class McpRowStyle { Plugin, Bundle };

// A plug-in's rows show its connectors with the plug-in's directory put in, as the install writes
// them (`plugin_dir`); a bundle's are shown as written.
Json mcp_rows(const Json& manifest, McpRowStyle style,
              const std::optional<std::filesystem::path>& plugin_dir = std::nullopt) {
  // Each member of "mcpServers" gives exactly one row, including those the connector check
  // refuses, so a broken configuration still shows up in the view instead of vanishing.
  Json rows = Json::array();
  const Json& servers = member_or_null(manifest, "mcpServers");
  if (!servers.is_object()) return rows;
  for (const auto& [name, server] : servers.items()) {
    auto spec = check_connector_config(server);
    // Must run before the summary, the environment and the run view are taken, since all three
    // read this transport. Only the checked copy is changed; `server` keeps its placeholders, so a
    // refused configuration shows them as written.
    if (spec && plugin_dir) expand_plugin_connector_placeholders(spec->transport, *plugin_dir, {});
    const auto [kind, endpoint] =
        spec ? transport_summary(spec->transport) : server_transport_summary(server);
    Json row = Json::object();
    row["name"] = name;
    row[style == McpRowStyle::Plugin ? "type" : "kind"] = kind;
    row["endpoint"] = endpoint;
    // The environment decides what a stdio connector runs (PATH, LD_PRELOAD, NODE_OPTIONS, …):
    // shown as the install writes it.
    if (kind == "stdio") row["env"] = connector_env(spec ? &spec->transport : nullptr, server);
    // Both branches give the same shape. For a refused configuration server_run_view repeats the
    // check, fails it again and falls back to reading the members literally.
    row["run"] = spec ? transport_run_view(spec->transport) : server_run_view(server);
    if (style == McpRowStyle::Plugin) {
      const Json& approval = member_or_null(server, "approval");
      row["approval"] = approval.is_string() ? approval : Json("on_request");
      const Json& oauth = member_or_null(server, "oauth");
      row["oauth"] = oauth.is_boolean() ? oauth.get<bool>() : false;
    } else {
      // The checked approval wins here; the written text, and then the default, matter only when
      // the check refused the configuration. A plug-in's row above does not consult the checked
      // value.
      const Json& approval = member_or_null(server, "approval");
      row["approval"] = spec ? Json(spec->approval) : approval.is_string() ? approval : Json("on-request");
    }
    // Absent members become null instead of being left out, so these two keys are present in every
    // row.
    row["auth_inputs"] = clone(server, "auth_inputs");
    row["description"] = clone(server, "description");
    rows.push_back(std::move(row));
  }
  return rows;
}

// The hooks the plug-in will run once installed in `plugin_dir`, from its hooks file among the
// payload's files, as the settings view lists them.
Json hook_rows(const std::string& plugin, const std::filesystem::path& plugin_dir, const Json& files) {
  // A payload without the hooks file, or with something other than text under its name, has no
  // hooks to show and gives an empty list. The nullopt passed below means that no workspace is
  // attached to these hooks.
  const Json& text = member_or_null(files, kPluginHooksFile);
  if (!text.is_string()) return Json::array();
  return plugin_hook_summaries(plugin, plugin_dir, std::nullopt, text.get_ref<const std::string&>());
}

// Builds the view in two stages: the file names come first and need no manifest, everything after
// depends on one. `components` gathers the four lists, with connectors and hooks described for the
// directory that belongs to the entry's name.
Json plugin_summary(const Market& market, const MarketEntry& entry) {
  const Json& payload = entry.payload;
  Json out = Json::object();
  out["files"] = catalogue_entry_file_names(payload);
  if (!payload.is_object()) return out;
  const auto manifest = plugin_payload_manifest(payload);
  // Without a readable manifest the view holds "files" alone; "components", "user_config" and
  // "plugin_authorize_url" are then absent, not null.
  if (!manifest) return out;
  const Json& files = member_or_null(payload, "files");
  Json components = Json::object();
  components["skills"] = manifest_skill_summaries(member_or_null(*manifest, "skills"), files);
  // The directory is derived from the entry's name, not from a name inside the manifest, and is
  // shared by connectors and hooks so that both show the same paths.
  const std::filesystem::path plugin_dir = plugin_dir_path(market, entry.name);
  components["mcp"] = mcp_rows(*manifest, McpRowStyle::Plugin, plugin_dir);
  components["commands"] = manifest_command_summaries(member_or_null(*manifest, "commands"), files);
  components["hooks"] = hook_rows(entry.name, plugin_dir, files);
  out["components"] = std::move(components);
  out["user_config"] = clone(*manifest, "userConfig");
  out["plugin_authorize_url"] = authorize_url_of(*manifest);
  return out;
}

// The leader, when named, is the first row and the only one carrying a "leader" key; members
// follow in their stored order. A reader must treat the missing key as false.
Json roster_of(const Json& profile) {
  Json roster = Json::array();
  const Json& leader = member_or_null(profile, "leader");
  const auto leader_name = text_of(leader, "name");
  // A leader whose name is missing or blank gets no row, whereas a member without a name still
  // gets one below.
  if (leader_name && !base::trim_unicode_space(*leader_name).empty()) {
    Json row = Json::object();
    row["name"] = *leader_name;
    row["title"] = clone(leader, "title");
    row["leader"] = true;
    roster.push_back(std::move(row));
  }
  const Json& members = member_or_null(profile, "members");
  if (!members.is_array()) return roster;
  for (const auto& member : members) {
    Json row = Json::object();
    const auto name = text_of(member, "name");
    // A blank name falls back to the identifier: {"id":"m1","name":" "} is listed as "m1". With
    // neither, the name is null and the row stays, so the roster does not lose a member.
    row["name"] = name && !base::trim_unicode_space(*name).empty() ? Json(*name) : clone(member, "id");
    for (const char* key : {"title", "brief", "expert", "agent"}) row[key] = clone(member, key);
    roster.push_back(std::move(row));
  }
  return roster;
}

Json expert_summary(const Market& market, const Json& payload) {
  // Held by value because `profile`, `members` and the lists below are references into it. When
  // the payload is no object or has no manifest, the empty object stands in, every lookup gives
  // null, and the view still carries all its keys with empty content.
  const Json manifest =
      payload.is_object() ? expert_bundle_manifest(payload).value_or(Json::object()) : Json::object();
  const Json& profile = member_or_null(manifest, "profile");
  const Json& files = member_or_null(payload, "files");
  Json skills = profile_skill_summaries(member_or_null(profile, "skills"), files, market.skills_dir());
  // The connectors the profile uses, then those its dependencies name that it does not: the
  // install brings the dependencies from the market, and the step before it shows each.
  Json connector_names = Json::array();
  // Taking addresses is sound because member_or_null refers either into `manifest`, which outlives
  // the loop, or to the static null. Order is kept and repeats dropped: profile ["a","b"] with
  // dependencies ["b","c"] gives ["a","b","c"].
  for (const Json* list : {&member_or_null(profile, "connectors"),
                           &member_or_null(member_or_null(manifest, "dependencies"), "connectors")}) {
    if (!list->is_array()) continue;
    for (const Json& name : *list)
      if (name.is_string() &&
          std::find(connector_names.begin(), connector_names.end(), name) == connector_names.end())
        connector_names.push_back(name);
  }
  // Receives the merged list, not the profile's own, so a connector named only by the dependencies
  // also gets its row and its "local" mark.
  Json connectors = profile_connector_summaries(market, connector_names, manifest);
  Json plugins = profile_plugin_summaries(member_or_null(profile, "plugins"), market.plugins_dir());
  Json mcp = mcp_rows(manifest, McpRowStyle::Bundle);
  Json roster = roster_of(profile);
  const Json& members = member_or_null(profile, "members");

  Json out = Json::object();
  out["bundle_type"] = clone(manifest, "type");
  out["description"] = clone(profile, "description");
  out["tags"] = clone(profile, "tags");
  out["skills"] = std::move(skills);
  out["connectors"] = std::move(connectors);
  out["plugins"] = std::move(plugins);
  out["mcp"] = std::move(mcp);
  out["expert_authorize_url"] = authorize_url_of(manifest);
  out["welcome_prompts"] = clone(profile, "welcome_prompts");
  // Counts the stored members without the leader, so two members and a named leader give 2 here
  // but three roster rows.
  out["members"] = members.is_array() ? members.size() : 0;
  out["roster"] = std::move(roster);
  out["prompt"] = clone(profile, "prompt");
  // Read from the leader object directly, so the charter appears even when the leader has no
  // usable name and is missing from the roster.
  out["charter"] = clone(member_or_null(profile, "leader"), "prompt");
  out["disclaimer"] = clone(profile, "disclaimer");
  out["author"] = clone(profile, "author");
  out["version"] = clone(profile, "version");
  return out;
}

// "transport" repeats the payload's members as written, with the environment's values, while "run"
// goes through the connector check and carries only the environment's names.
Json connector_summary(const Json& payload) {
  const Json& transport = member_or_null(payload, "transport");
  Json view = Json::object();
  // Comparing optionals covers the missing case: without a text "type" the left side is nullopt,
  // which differs from "stdio" and leads to the http branch.
  if (text_of(transport, "type") == std::optional<std::string>("stdio")) {
    view["type"] = "stdio";
    view["command"] = clone(transport, "command");
    view["args"] = clone(transport, "args");
    view["env"] = connector_env(nullptr, transport);
  } else {
    view["type"] = "http";
    view["url"] = clone(transport, "url");
  }
  Json out = Json::object();
  out["transport"] = std::move(view);
  out["run"] = server_run_view(transport);
  out["auth_inputs"] = clone(payload, "auth_inputs");
  const Json& oauth = member_or_null(payload, "oauth");
  // Only a real boolean counts; the text "true" or a missing member gives false.
  out["oauth"] = oauth.is_boolean() ? oauth.get<bool>() : false;
  out["approval"] = clone(payload, "approval");
  return out;
}

}  // namespace agent::app::market_summary_detail

namespace agent::app {

using base::Json;

// Command "npx" with arguments "-y" and "srv" gives "npx -y srv". The arguments are joined without
// quoting, so one that contains a space looks like two; the endpoint is for display, and
// transport_run_view keeps the arguments apart.
std::pair<std::string, std::string> transport_summary(const mcp::Transport& transport) {
  if (const auto* http = std::get_if<mcp::HttpTransport>(&transport)) return {"http", http->url};
  // Relies on the transport being stdio whenever it is not http: std::get throws for a different
  // alternative. A further transport kind needs its own branch here and in transport_run_view.
  const auto& stdio = std::get<mcp::StdioTransport>(transport);
  std::string endpoint = stdio.command;
  for (const auto& arg : stdio.args) endpoint += " " + arg;
  return {"stdio", std::string(base::trim_unicode_space(endpoint))};
}

Json transport_run_view(const mcp::Transport& transport) {
  Json view = Json::object();
  // Copies the keys and drops the values, which may be secrets. Being a std::map, it yields the
  // names in sorted order, not in the order they were written.
  const auto names = [](const std::map<std::string, std::string>& values) {
    Json list = Json::array();
    for (const auto& [name, value] : values) list.push_back(name);
    return list;
  };
  if (const auto* http = std::get_if<mcp::HttpTransport>(&transport)) {
    view["type"] = "http";
    view["url"] = http->url;
    view["headers"] = names(http->headers);
    return view;
  }
  const auto& stdio = std::get<mcp::StdioTransport>(transport);
  view["type"] = "stdio";
  view["command"] = stdio.command;
  view["args"] = stdio.args;
  view["env"] = names(stdio.env);
  return view;
}

Json server_run_view(const Json& server) {
  namespace d = market_summary_detail;
  // An accepted configuration is described from its checked transport; all that follows is the
  // literal reading of a refused one and must keep producing the same keys as transport_run_view.
  if (auto spec = check_connector_config(server)) return transport_run_view(spec->transport);
  // With `keys` set it lists an object's member names, otherwise an array's texts: {"K":"v"} gives
  // ["K"], and ["a",1,"b"] gives ["a","b"]. A value of the wrong kind gives an empty list.
  const auto texts = [](const Json& value, bool keys) {
    Json list = Json::array();
    if (keys && value.is_object()) {
      for (const auto& [name, item] : value.items()) list.push_back(name);
    } else if (!keys && value.is_array()) {
      for (const auto& item : value)
        if (item.is_string()) list.push_back(item);
    }
    return list;
  };
  Json view = Json::object();
  if (d::text_of(server, "type") != std::optional<std::string>("stdio")) {
    view["type"] = "http";
    view["url"] = d::text_of(server, "url").value_or("");
    view["headers"] = texts(d::member_or_null(server, "headers"), true);
    return view;
  }
  view["type"] = "stdio";
  view["command"] = d::text_of(server, "command").value_or("");
  view["args"] = texts(d::member_or_null(server, "args"), false);
  view["env"] = texts(d::member_or_null(server, "env"), true);
  return view;
}

// Gives callers outside the detail namespace the same rows that plugin_summary puts under "mcp",
// so the two views cannot drift apart.
Json plugin_connector_rows(const Json& manifest, const std::optional<std::filesystem::path>& plugin_dir) {
  namespace d = market_summary_detail;
  return d::mcp_rows(manifest, d::McpRowStyle::Plugin, plugin_dir);
}

// The source carries the plug-in's identity and directory along with the text, and the optional
// workspace tells a workspace's plug-in from an installed one, for which hook_rows passes nullopt.
Json plugin_hook_summaries(const std::string& plugin, const std::filesystem::path& plugin_dir,
                           const std::optional<std::string>& workspace, std::string_view text) {
  Json rows = Json::array();
  const PluginHookSource source{plugin, plugin_dir, {}, workspace};
  for (Json& row : plugin_hook_rows_json(plugin_hooks_of_text(source, text))) rows.push_back(std::move(row));
  return rows;
}

std::pair<std::string, std::string> server_transport_summary(const Json& server) {
  namespace d = market_summary_detail;
  // The transport the install writes, by the install's own check; a configuration the check refuses
  // installs nothing and is shown as written.
  if (auto spec = check_connector_config(server)) return transport_summary(spec->transport);
  if (d::text_of(server, "type") != std::optional<std::string>("stdio")) {
    return {"http", d::text_of(server, "url").value_or("")};
  }
  // The separator is added before it is known whether arguments follow, and the final trim removes
  // it if none do. "node" with ["a.js",5,"-v"] gives "node a.js -v"; `first` is cleared only by a
  // text, so skipped items leave no double space.
  std::string endpoint = d::text_of(server, "command").value_or("");
  endpoint += ' ';
  const Json& args = d::member_or_null(server, "args");
  if (args.is_array()) {
    bool first = true;
    for (const auto& arg : args) {
      if (!arg.is_string()) continue;
      if (!first) endpoint += ' ';
      endpoint += arg.get_ref<const std::string&>();
      first = false;
    }
  }
  return {"stdio", std::string(base::trim_unicode_space(endpoint))};
}

// For "skills/review" the front matter is read from "skills/review/SKILL.md". If that file or its
// name is missing, the row is still made, named "review" with an empty description.
Json manifest_skill_summaries(const Json& skills, const Json& files) {
  namespace d = market_summary_detail;
  Json rows = Json::array();
  if (!skills.is_array()) return rows;
  for (const auto& item : skills) {
    if (!item.is_string()) continue;
    const auto& path = item.get_ref<const std::string&>();
    const auto front = d::file_front_matter(files, path + "/SKILL.md");
    Json row = Json::object();
    row["name"] = front && front->name ? *front->name : d::last_segment(path);
    row["description"] = front && front->description ? *front->description : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

Json manifest_command_summaries(const Json& commands, const Json& files) {
  namespace d = market_summary_detail;
  Json rows = Json::array();
  if (!commands.is_array()) return rows;
  for (const auto& item : commands) {
    if (!item.is_string()) continue;
    const auto& path = item.get_ref<const std::string&>();
    // The suffix is stripped repeatedly, so both "commands/deploy.md" and "commands/deploy.md.md"
    // give "deploy".
    std::string stem = d::last_segment(path);
    while (stem.size() >= 3 && stem.ends_with(".md")) stem.resize(stem.size() - 3);
    const auto front = d::file_front_matter(files, path);
    Json row = Json::object();
    // A front matter name that is no valid component name is ignored in favour of the file's stem;
    // its description is still used.
    row["name"] = front && front->name && is_valid_skill_name(*front->name) ? *front->name : stem;
    row["description"] = front && front->description ? *front->description : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

Json profile_skill_summaries(const Json& skills, const Json& files, const std::filesystem::path& skills_dir) {
  namespace d = market_summary_detail;
  Json rows = Json::array();
  if (!skills.is_array()) return rows;
  for (const auto& item : skills) {
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    const std::string path = "skills/" + name + "/SKILL.md";
    // Presence of the key is enough to count as bundled; whether the value is text affects only
    // the description, which is null, not "", when there is none.
    const bool bundled = files.is_object() && files.contains(path);
    const auto front = d::file_front_matter(files, path);
    Json row = Json::object();
    row["name"] = name;
    row["description"] = front && front->description ? Json(*front->description) : Json(nullptr);
    row["bundled"] = bundled;
    // A bundled skill counts as local because the package brings it; the disk is looked at only
    // for the others.
    row["local"] = bundled || d::exists(skills_dir / name / "SKILL.md");
    rows.push_back(std::move(row));
  }
  return rows;
}

Json profile_connector_summaries(const Market& market, const Json& connectors, const Json& manifest) {
  namespace d = market_summary_detail;
  Json rows = Json::array();
  if (!connectors.is_array()) return rows;
  // Fetched once for the whole list. The lookup may be empty, and calling an empty one would fail,
  // hence the test before each use; every connector then reads as not local.
  const ConnectorLookup lookup = market.connector_lookup();
  const Json& servers = d::member_or_null(manifest, "mcpServers");
  for (const auto& item : connectors) {
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    Json row = Json::object();
    row["name"] = name;
    // The description can come only from the package's own "mcpServers"; a connector that is
    // merely named gets "".
    row["description"] = d::text_of(d::member_or_null(servers, name), "description").value_or("");
    row["local"] = lookup ? lookup(name) : false;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json profile_plugin_summaries(const Json& plugins, const std::filesystem::path& plugins_dir) {
  Json rows = Json::array();
  if (!plugins.is_array()) return rows;
  for (const auto& item : plugins) {
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    Json row = Json::object();
    row["name"] = name;
    // The name is mapped to its directory name before the path is built, so a lookup by the raw
    // name could miss an installed plug-in. Only the manifest's existence is tested, not its
    // content.
    row["local"] = plugin_manifest_present(plugins_dir / plugin_dir_name(name));
    rows.push_back(std::move(row));
  }
  return rows;
}

Json inline_agent_summaries(const Json& agents) {
  namespace d = market_summary_detail;
  Json rows = Json::array();
  if (!agents.is_array()) return rows;
  for (const auto& item : agents) {
    // An element that is no object, or whose "id" is not text, gives no row. The identifier also
    // serves as the title when none is written.
    const auto id = d::text_of(item, "id");
    if (!id) continue;
    Json row = Json::object();
    row["id"] = *id;
    row["title"] = d::text_of(item, "title").value_or(*id);
    row["description"] = d::text_of(item, "description").value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only names leave this function, not the files' contents, which keeps the view small whatever the
// package holds.
Json catalogue_entry_file_names(const Json& payload) {
  namespace d = market_summary_detail;
  Json keys = Json::array();
  const Json& files = d::member_or_null(payload, "files");
  if (files.is_object()) {
    for (const auto& [key, value] : files.items()) keys.push_back(key);
  }
  return keys;
}

bool plugin_manifest_present(const std::filesystem::path& dir) {
  namespace d = market_summary_detail;
  return d::exists(dir / "zel-plugin" / "plugin.json") || d::exists(dir / ".claude-plugin" / "plugin.json");
}

// A skill's view is just its file names, so it needs no helper. A new entry type must be added
// here, or it is shown as the empty object.
Json market_entry_summary(const Market& market, const MarketEntry& entry) {
  namespace d = market_summary_detail;
  if (entry.type == "skill") {
    Json out = Json::object();
    out["files"] = catalogue_entry_file_names(entry.payload);
    return out;
  }
  if (entry.type == "plugin") return d::plugin_summary(market, entry);
  if (entry.type == "expert") return d::expert_summary(market, entry.payload);
  if (entry.type == "connector") return d::connector_summary(entry.payload);
  return Json::object();
}

}  // namespace agent::app
