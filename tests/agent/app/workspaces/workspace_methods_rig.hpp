// The set-up of the workspace-level method tests: a market over a scratch data root, the workspace
// registry loaded from it, and one local workspace "项目" registered beside the default one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"

namespace agent::app::workspace_methods_rig {

class RegisteredWorkspaceRig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws);
    ws = std::filesystem::canonical(ws);
    auto loaded = WorkspaceRegistry::load_workspaces_json(rig.data, std::nullopt, [](std::string_view) {});
    ASSERT_TRUE(loaded);
    registry = *loaded;
    ASSERT_TRUE(registry->add_local_workspace_entry(ws.string(), std::string_view("项目")));
  }

  std::filesystem::path default_root() const { return *registry->workspace_root_of("default"); }

  plugin_test::PluginRig rig;
  std::filesystem::path ws = rig.dir / "project";
  std::shared_ptr<WorkspaceRegistry> registry;
};

}  // namespace agent::app::workspace_methods_rig
