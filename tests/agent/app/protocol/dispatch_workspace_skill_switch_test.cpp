// A workspace skill's switch and its new mark belong to its workspace: switching `deploy` off in one
// repository leaves another repository's `deploy` on and new. A switch an earlier version stored by
// name alone still keeps a skill the user turned off off, in every workspace, until switched there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_workspace_skill_switch_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// A registered workspace holding the skill `deploy`; its path.
std::string repository(DispatchRig& rig, const std::string& name) {
  const fs::path folder = rig.dir.path() / name;
  test_support::write_file(folder / ".agents" / "skills" / "deploy" / "SKILL.md",
                           "---\nname: deploy\ndescription: 发布 " + name + "\n---\n照做。\n");
  rig.data(Json{{"cmd", "add_local_workspace"}, {"path", folder.string()}, {"name", name}}.dump());
  return folder.string();
}

// {enabled, is_new} of the workspace's `deploy`.
std::pair<bool, bool> deploy_in(DispatchRig& rig, const std::string& ws) {
  const Json listed = rig.data(Json{{"cmd", "list_skill_details"}, {"ws_root", ws}}.dump());
  for (const Json& row : listed["skills"])
    if (row["name"] == "deploy" && row["source"] == "workspace") return {row["enabled"], row["is_new"]};
  ADD_FAILURE() << listed.dump(1);
  return {};
}

void switch_deploy(DispatchRig& rig, const std::string& ws, bool on) {
  rig.data(Json{
      {"cmd", "set_skill_enabled"},
      {"source", "workspace"},
      {"name", "deploy"},
      {"enabled", on},
      {"ws_root",
       ws}}.dump());
}

TEST(DispatchWorkspaceSkillSwitch, ASwitchAndItsNewMarkBelongToTheirWorkspace) {
  DispatchRig rig;
  const std::string one = repository(rig, "one");
  const std::string two = repository(rig, "two");
  EXPECT_EQ(deploy_in(rig, one), std::pair(true, true));
  EXPECT_EQ(deploy_in(rig, two), std::pair(true, true));

  switch_deploy(rig, one, false);
  EXPECT_EQ(deploy_in(rig, one), std::pair(false, false));
  EXPECT_EQ(deploy_in(rig, two), std::pair(true, true)) << "another repository's skill was switched";
  rig.data(Json{{"cmd", "enable_all_workspace_skills"}, {"ws_root", two}}.dump());
  EXPECT_EQ(deploy_in(rig, two), std::pair(true, false));
  EXPECT_EQ(deploy_in(rig, one), std::pair(false, false));

  // What an earlier version wrote: one switch by name for every workspace.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    rig.restart_over("config/skills.json", Json{{"enabled", {{"workspace:deploy", stored}}}}.dump());
    // Off stays off everywhere (decided, not new); on is no decision here (on, still new).
    EXPECT_EQ(deploy_in(rig, one), std::pair(stored, stored));
    EXPECT_EQ(deploy_in(rig, two), std::pair(stored, stored));
    switch_deploy(rig, one, true);
    EXPECT_EQ(deploy_in(rig, one), std::pair(true, false));
    EXPECT_EQ(deploy_in(rig, two), std::pair(stored, stored));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_workspace_skill_switch_test
