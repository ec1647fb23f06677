// A registered workspace's own connectors: `.agents/mcp.json` under its root, a map of connector
// names to entries in the form of the user's mcp.json. The file travels with the workspace, so its
// connectors are used only once the user has trusted them, each by the digest of its configuration
// (connector_trust_digest over the workspace's canonical root, bound to the workspace files its
// command line names) listed in the workspace connector trust store. A changed entry, or a changed
// file it runs, gets a new digest and is untrusted again; switching it on or off keeps its digest.
//
// Nothing is cached: every call reads the file, and every trust check reads the store. The trust
// store serialises its own changes; the file is replaced atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "agent/mcp/mcp_config.hpp"

namespace agent::app {

// `<root>/.agents/mcp.json`.
std::filesystem::path ws_mcp_path(const std::filesystem::path& ws_root);

// The file's connectors by name; nothing when the file does not exist. Errors: "读取空间连接器文件失败："
// + the system's text, "空间连接器文件解析失败：" + the parser's text (an empty file included).
std::expected<std::optional<mcp::McpConfig>, std::string> read_ws_mcp_json(
    const std::filesystem::path& ws_root);

// Every connector of the file with its digest and whether the store trusts it, by name. Never fails:
// a file that cannot be read or parsed lists nothing, with the warning "空间连接器（<root>）：<error>".
std::vector<WorkspaceConnector> ws_mcp_load(const TrustStore& trust, const std::filesystem::path& ws_root);

// Replaces the file by `connectors` (creating `.agents`; an empty map writes an empty object). Names
// that are new are trusted at once and the digests of names that are gone are forgotten; a name in
// both keeps what its digest has, so a changed entry is untrusted. Errors: "创建目录失败：" + the
// system's text, or the writer's text; the store is then unchanged. A store that cannot be written
// afterwards is not reported.
std::expected<void, std::string> ws_mcp_update(const TrustStore& trust, const std::filesystem::path& ws_root,
                                               const mcp::McpConfig& connectors);

inline constexpr const char* kStaleConnectorTrust =
    "空间连接器在显示后已被改动（配置或它运行的文件），未予信任——请重新查看后再确认";

// Trusting adds, in the given order, the digests of connectors the file declares now; a digest that
// matches none of them (changed since it was shown) refuses the whole request with
// kStaleConnectorTrust and trusts nothing. Withdrawing removes the given digests as they are. The
// store is written in both cases; its error text.
std::expected<void, std::string> ws_mcp_set_trust(const TrustStore& trust,
                                                  const std::filesystem::path& ws_root,
                                                  const std::vector<std::string>& digests, bool trust_them);

}  // namespace agent::app
