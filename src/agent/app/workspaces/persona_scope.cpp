/*
 * Filters the registry's JSON down to the workspaces whose folder exists, and gives a workspace's
 * connector two ids: a digest of its configuration, and that digest bound to the files its command
 * line names. workspace_connectors_with_trust works both out afresh on each call and looks the
 * bound id up in the trust store. record_trusted_connectors files the run files under the
 * configuration digest, so a later call can tell which of them changed. Nothing is cached here
 * between calls.
 */
#include "agent/app/workspaces/persona_scope.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/core/run_files.hpp"
#include "agent/app/core/service_orders.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "crypto/sha256.hpp"

namespace agent::app {

namespace persona_scope_detail {

// Drops a member the way the stored digests were made: the object's last member takes the dropped
// member's place (so the members' order is not simply kept).
void swap_remove_member(Json& object, std::string_view key) {
  if (object.find(std::string(key)) == object.end()) return;
  // The members pass through a vector because their places decide the hashed bytes: dropping a
  // from a, b, c, d must leave d, b, c. Keeping the order as b, c, d would give another digest,
  // and trusts already stored would no longer match. A dropped member that is itself last is just
  // popped.
  std::vector<std::pair<std::string, Json>> members;
  for (auto& [name, value] : object.items()) members.emplace_back(name, std::move(value));
  const auto it = std::ranges::find(members, key, &std::pair<std::string, Json>::first);
  if (it != members.end() - 1) *it = std::move(members.back());
  members.pop_back();
  object = Json::object();
  for (auto& [name, value] : members) object[name] = std::move(value);
}

}  // namespace persona_scope_detail

std::vector<ListedWorkspace> listed_workspaces(const Json& registry_state) {
  std::vector<ListedWorkspace> listed;
  if (!registry_state.is_object() || !registry_state.contains("workspaces")) return listed;
  const Json& list = registry_state.at("workspaces");
  if (!list.is_array()) return listed;
  const auto text_member = [](const Json& item, const char* key) {
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? *found : Json(nullptr);
  };
  for (const auto& item : list) {
    if (!existing_workspace_dir(item)) continue;
    // Relies on the check above: at("path") and get would throw on an element without a text path.
    std::string path = item.at("path").get<std::string>();
    listed.push_back(ListedWorkspace{text_member(item, "id"), text_member(item, "name"), std::move(path)});
  }
  return listed;
}

std::vector<std::filesystem::path> workspace_roots(const Json& registry_state) {
  std::vector<std::filesystem::path> roots;
  for (ListedWorkspace& workspace : listed_workspaces(registry_state))
    roots.emplace_back(std::move(workspace.path));
  return roots;
}

void registry_roots(const std::vector<std::filesystem::path>& roots,
                    std::string (*canonical)(const std::filesystem::path&),
                    std::vector<RegisteredWorkspaceRoot>& out) {
  // Appends without clearing `out`, and keeps the root as given beside its canonical text.
  for (const auto& root : roots) out.push_back(RegisteredWorkspaceRoot{canonical(root), root});
}

std::string connector_trust_digest(std::string_view ws_root, std::string_view name,
                                   const mcp::McpServerEntry& entry) {
  Json value = base::json::to_value(entry);
  if (value.is_object()) {
    // The order of the two removals is part of the digest, since each moves whichever member is
    // last at that moment.
    persona_scope_detail::swap_remove_member(value, "enabled");
    persona_scope_detail::swap_remove_member(value, "source");
  }
  Json subject = Json::object();
  subject["kind"] = "mcp";
  // With the root and name hashed in, the same entry in another workspace or under another name
  // needs its own trust.
  subject["ws"] = ws_root;
  subject["name"] = name;
  subject["entry"] = std::move(value);
  const std::string text = base::write_json_value(subject);
  return base::hex_encode(crypto::sha256(base::as_bytes(text)));
}

RunFiles connector_run_files(std::string_view ws_root, const mcp::McpServerEntry& entry) {
  const auto* stdio = std::get_if<mcp::StdioTransport>(&entry.transport);
  // A connector of another transport starts no command here, so it has no files to bind.
  if (!stdio) return {};
  std::vector<std::string> words{stdio->command};
  words.insert(words.end(), stdio->args.begin(), stdio->args.end());
  for (const auto& [name, value] : stdio->env) words.push_back(value);
  const std::filesystem::path root(ws_root);
  return run_files_now(root, named_run_paths(root, root, words));
}

void record_trusted_connectors(const TrustStore& trust, const std::vector<WorkspaceConnector>& connectors,
                               const std::vector<std::string>& digests) {
  // Matches on the bound id but files under entry_digest, which stays the same when a script is
  // edited; that is how the earlier files are found again.
  for (const WorkspaceConnector& connector : connectors)
    if (std::ranges::find(digests, connector.digest) != digests.end())
      record_trusted_run_files(trust, connector.entry_digest, connector.digest, connector.files);
}

std::vector<WorkspaceConnector> workspace_connectors_with_trust(const mcp::McpConfig& entries,
                                                                std::string_view ws_root,
                                                                const TrustStore& trust) {
  std::vector<WorkspaceConnector> out;
  for (const auto& [name, entry] : entries) {
    WorkspaceConnector connector{entry, name, {}, false};
    // The steps build on each other: the bound id needs the entry digest and the files, and the
    // trust lookup needs the bound id.
    connector.entry_digest = connector_trust_digest(ws_root, name, entry);
    connector.files = connector_run_files(ws_root, entry);
    connector.digest = bound_trust_id(connector.entry_digest, connector.files);
    connector.trusted = trust_store_contains(trust, connector.digest);
    if (!connector.trusted)
      connector.changed = run_files_changed_since_trust(trust, connector.entry_digest, connector.files);
    out.push_back(std::move(connector));
  }
  return out;
}

}  // namespace agent::app
