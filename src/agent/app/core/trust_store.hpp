// Trust stores: one JSON file {"trusted": [ids]} listing the workspace items (hooks, connectors,
// plug-ins) that the user has trusted, each by an opaque identifier compared byte for byte.
//
// Every operation reads the file afresh; nothing is cached. A missing or damaged file reads as an
// empty list, and the next change rewrites it in the sound form. Changes of one file are serialised
// by one lock per file in the process, so that two additions at the same moment both land; the
// file is replaced atomically, so readers take no lock and see the old or the new list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::app {

inline constexpr const char* kSecurityDir = "security";
inline constexpr const char* kWorkspaceHookTrustFile = "workspace-hook-trust-v1.json";
inline constexpr const char* kWorkspaceMcpTrustFile = "workspace-mcp-trust-v1.json";
inline constexpr const char* kWorkspacePluginTrustFile = "workspace-plugin-trust-v1.json";

// The path of one trust file; the callers build it under the agent data directory.
class TrustStore {
 public:
  explicit TrustStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The string elements of "trusted", in order; empty when the file is missing or does not hold an
// object with a "trusted" array. Never fails.
std::vector<std::string> trust_store_read(const TrustStore& store);

bool trust_store_contains(const TrustStore& store, std::string_view id);

// Appends the ids not listed yet (each once), then writes the file, also when nothing was added.
base::Status trust_store_add(const TrustStore& store, const std::vector<std::string>& ids);

// Drops every entry equal to one of the ids, then writes the file, also when nothing was removed.
base::Status trust_store_remove(const TrustStore& store, const std::vector<std::string>& ids);

// Creates the parent directory with its ancestors and replaces the file with `trusted`, pretty
// printed. Errors: "创建安全目录失败：" or "写信任 store 失败：" followed by the system's text.
base::Status trust_store_write(const TrustStore& store, const std::vector<std::string>& trusted);

// The file's written form: two-space indentation, no line break after the closing brace.
std::string trust_store_text(const std::vector<std::string>& trusted);

}  // namespace agent::app
