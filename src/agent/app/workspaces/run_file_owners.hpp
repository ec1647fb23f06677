// What the application runs from a workspace's files without a card: the hooks and connectors its
// `.agents` declares run the scripts their command lines name, and its plug-ins run their whole
// folders; the user's own hooks and connectors (config/hooks.json, config/mcp.json) may name a
// script inside a workspace too (the home folder added as one). A write by the model to such a place is put to the user under every policy (the run-file
// guard); this names, for a place, the entry that runs it. The registered workspaces come late, once
// the application exists; until then nothing is named but `.agents` itself.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/guards.hpp"

namespace agent::app {

class WorkspaceRegistry;

class WorkspaceRunFileOwners final : public RunFileOwners {
 public:
  // The hook and connector trust files, under the data directory, and the user's own hooks and
  // connectors files (empty: none).
  WorkspaceRunFileOwners(std::filesystem::path hook_trust, std::filesystem::path mcp_trust,
                         std::filesystem::path user_hooks = {}, std::filesystem::path user_mcp = {})
      : hook_trust_(std::move(hook_trust)),
        mcp_trust_(std::move(mcp_trust)),
        user_hooks_(std::move(user_hooks)),
        user_mcp_(std::move(user_mcp)) {}

  void attach(std::shared_ptr<WorkspaceRegistry> workspaces);

  // "此文件由已信任的工作区钩子「Stop: sh tools/hook.sh」运行", "此文件由用户级钩子「…」运行", a
  // file of a workspace's `.agents` (a plug-in's named), or nothing.
  std::optional<std::string> runner_of(const std::filesystem::path& place) const override;

 private:
  std::filesystem::path hook_trust_;
  std::filesystem::path mcp_trust_;
  std::filesystem::path user_hooks_;
  std::filesystem::path user_mcp_;
  mutable std::mutex lock_;
  std::weak_ptr<WorkspaceRegistry> workspaces_;
};

}  // namespace agent::app
