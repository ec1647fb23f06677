/*
 * Reads and replaces a workspace's connector file and keeps the trust store in step with it.
 * Loading pairs the parsed entries with their digests and trust; updating compares the names
 * loaded before and after the write to decide which digests to add or remove. Setting trust checks
 * the requested digests against a fresh load before adding them.
 */
#include "agent/app/workspaces/workspace_connectors.hpp"

#include <map>
#include <system_error>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/connector_trust.hpp"
#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::app {

namespace ws_connectors_detail {

inline constexpr base::Logger kLog{"agent::app::workspace_connectors"};

std::map<std::string, std::string> digests_by_name(const std::vector<WorkspaceConnector>& connectors) {
  std::map<std::string, std::string> digests;
  // If a name occurred twice, `emplace` would keep the first digest.
  for (const auto& connector : connectors) digests.emplace(connector.name, connector.digest);
  return digests;
}

// The digests of `from` whose names `other` does not hold, in name order.
std::vector<std::string> digests_missing_in(const std::map<std::string, std::string>& from,
                                            const std::map<std::string, std::string>& other) {
  std::vector<std::string> digests;
  for (const auto& [name, digest] : from) {
    // Compares names, not digests. With before {a:1, b:2} and after {a:9, c:3}, the added digests
    // are [3] and the gone ones [2]; the changed `a` is in neither, so 9 is not trusted by the
    // update.
    if (!other.contains(name)) digests.push_back(digest);
  }
  return digests;
}

}  // namespace ws_connectors_detail

std::filesystem::path ws_mcp_path(const std::filesystem::path& ws_root) {
  return ws_root / ".agents" / "mcp.json";
}

std::expected<std::optional<mcp::McpConfig>, std::string> read_ws_mcp_json(
    const std::filesystem::path& ws_root) {
  const std::filesystem::path path = ws_mcp_path(ws_root);
  auto text = read_text_file(path);
  if (!text) {
    std::error_code ec;
    // Asked only after the read failed, and without following links: a link whose target is
    // missing still exists itself, so it is reported as a read error and not taken for an absent
    // file.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
      return std::optional<mcp::McpConfig>();
    return std::unexpected("读取空间连接器文件失败：" + text.error());
  }
  auto parsed = base::json::parse_text<mcp::McpConfig>(*text);
  if (!parsed) return std::unexpected("空间连接器文件解析失败：" + parsed.error().display());
  return std::optional<mcp::McpConfig>(std::move(*parsed));
}

std::vector<WorkspaceConnector> ws_mcp_load(const TrustStore& trust, const std::filesystem::path& ws_root) {
  // The file is read through the root as given, but digests use the canonical form, so different
  // spellings of one root lead to the same digests.
  const std::string ws = canonical_path_string(ws_root);
  auto read = read_ws_mcp_json(ws_root);
  if (!read) {
    ws_connectors_detail::kLog.warn("空间连接器（" + base::lossy_path_text(ws_root) + "）：" + read.error());
    return {};
  }
  if (!*read) return {};
  return workspace_connectors_with_trust(**read, ws, trust);
}

std::expected<void, std::string> ws_mcp_update(const TrustStore& trust, const std::filesystem::path& ws_root,
                                               const mcp::McpConfig& connectors) {
  using ws_connectors_detail::digests_by_name;
  // Has to be taken before the write, because afterwards the old names can no longer be learned
  // from the file.
  const auto before = digests_by_name(ws_mcp_load(trust, ws_root));
  // Not into a git directory while a git call judges or reads it (through a link on the way).
  auto pass = repo_write_pass({ws_mcp_path(ws_root)});
  if (!pass) return std::unexpected(pass.error());
  std::error_code ec;
  std::filesystem::create_directories(ws_root / ".agents", ec);
  if (ec) return std::unexpected("创建目录失败：" + base::os_error_text(ec.value()));
  // A failed write returns before the store is touched, so trust still matches the old file.
  if (auto saved = mcp::save_mcp_config(connectors, ws_mcp_path(ws_root)); !saved) return saved;
  // Loaded back from disk so that the digests trusted below are those of the entries as a later
  // load will see them, not of the map passed in.
  const std::vector<WorkspaceConnector> saved = ws_mcp_load(trust, ws_root);
  const auto after = digests_by_name(saved);
  // The store follows as far as it can; the file is what the caller asked for.
  if (auto added = ws_connectors_detail::digests_missing_in(after, before);
      !added.empty() && trust_store_add(trust, added))
    record_trusted_connectors(trust, saved, added);
  if (auto gone = ws_connectors_detail::digests_missing_in(before, after); !gone.empty())
    (void)trust_store_remove(trust, gone);
  return {};
}

std::expected<void, std::string> ws_mcp_set_trust(const TrustStore& trust,
                                                  const std::filesystem::path& ws_root,
                                                  const std::vector<std::string>& digests, bool trust_them) {
  // Withdrawing does not look at the file, so it also works for connectors that are no longer
  // declared or when the file cannot be read.
  if (!trust_them) {
    if (auto removed = trust_store_remove(trust, digests); !removed)
      return std::unexpected(removed.error().text());
    return {};
  }
  const std::vector<WorkspaceConnector> listed = ws_mcp_load(trust, ws_root);
  // If three digests are requested and one is stale, two are kept; the sizes differ and the whole
  // request is refused. An unreadable file lists nothing, so a request with any digest is refused
  // the same way.
  const std::vector<std::string> kept = declared_connector_digests(listed, digests);
  // A digest that names no connector as it stands now (its entry or a file it runs changed since
  // the user saw it) trusts nothing of the request.
  if (kept.size() != digests.size()) return std::unexpected(std::string(kStaleConnectorTrust));
  auto written = trust_store_add(trust, kept);
  if (!written) return std::unexpected(written.error().text());
  // Recorded only once the store has accepted the digests.
  record_trusted_connectors(trust, listed, kept);
  return {};
}

}  // namespace agent::app
