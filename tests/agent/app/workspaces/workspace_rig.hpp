// The shared set-up of the workspace tests: a data root in a fresh directory, a registry loaded from
// it (diagnostic lines collected), an agent whose policy roots can be read, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/core/agent.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::workspace_rig {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;

inline std::shared_ptr<Agent> policy_agent() {
  return std::make_shared<Agent>(GuardList{}, nullptr, ToolRegistry{}, default_approval_gate(),
                                 PendingQuestions{}, PendingForms{}, AgentPolicy{});
}

class WorkspaceRig : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "agent"; }
  fs::path registry_file() const { return root() / "config" / "workspaces.json"; }
  fs::path default_folder() const { return root() / "data" / "workspaces" / "default"; }

  std::shared_ptr<WorkspaceRegistry> load(const std::optional<fs::path>& initial = {}) {
    auto loaded = WorkspaceRegistry::load_workspaces_json(
        root(), initial, [this](std::string_view line) { diagnostics_.emplace_back(line); });
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    return loaded ? *loaded : nullptr;
  }

  // A folder outside the data root, made on the spot.
  fs::path outside(const std::string& name) const {
    fs::path path = dir_.path() / "outside" / name;
    fs::create_directories(path);
    return fs::canonical(path);
  }

  test_support::TempDir dir_;
  std::vector<std::string> diagnostics_;
};

// The rig with the registry loaded from the empty data root (only the default workspace).
class LoadedWorkspaceRig : public WorkspaceRig {
 protected:
  void SetUp() override {
    registry_ = load();
    ASSERT_TRUE(registry_);
  }
  std::shared_ptr<WorkspaceRegistry> registry_;
};

}  // namespace agent::app::workspace_rig
