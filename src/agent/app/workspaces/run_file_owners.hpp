// What the application runs from a workspace's files without a card: the hooks and connectors its
// `.agents` declares run the scripts their command lines name, and its plug-ins run their whole
// folders. A write by the model to such a place is put to the user under every policy (the run-file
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
  // The hook and connector trust files, under the data directory.
  WorkspaceRunFileOwners(std::filesystem::path hook_trust, std::filesystem::path mcp_trust)
      : hook_trust_(std::move(hook_trust)), mcp_trust_(std::move(mcp_trust)) {}

  void attach(std::shared_ptr<WorkspaceRegistry> workspaces);

  // "此文件由已信任的工作区钩子「Stop: sh tools/hook.sh」运行", a file of a workspace's `.agents`
  // (a plug-in's named), or nothing.
  std::optional<std::string> runner_of(const std::filesystem::path& place) const override;

 private:
  std::filesystem::path hook_trust_;
  std::filesystem::path mcp_trust_;
  mutable std::mutex lock_;
  std::weak_ptr<WorkspaceRegistry> workspaces_;
};

}  // namespace agent::app
