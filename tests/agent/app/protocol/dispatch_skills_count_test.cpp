// 启用全部 of a workspace's skills answers how many it switched on: the skills that were off, none
// when none was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_skills_count_test {
namespace {

using dispatch_rig::DispatchRig;

TEST(DispatchSkillsCount, EnableAllCountsTheSkillsItSwitchedOn) {
  DispatchRig rig;
  const auto work = rig.root() / "work";
  // Freshly written skills count as on: with three on disk and two switched off below, the first
  // answer is 2, not 3.
  for (const char* name : {"one", "two", "three"})
    test_support::write_file(work / ".agents/skills" / name / "SKILL.md",
                             std::string("---\nname: ") + name + "\ndescription: d\n---\nDo it.\n");
  const std::string ws = work.string();
  const auto switch_off = [&](const char* name) {
    const base::Json off = {{"cmd", "set_skill_enabled"},
                            {"source", "workspace"},
                            {"name", name},
                            {"enabled", false},
                            {"ws_root", ws}};
    return DispatchRig::parse(rig.request(off.dump()))["ok"];
  };
  const std::string enable_all = base::Json{{"cmd", "enable_all_workspace_skills"}, {"ws_root", ws}}.dump();
  ASSERT_EQ(switch_off("one"), true);
  ASSERT_EQ(switch_off("three"), true);
  // The whole reply is compared as text, so a further field or another key order would fail as
  // well.
  EXPECT_EQ(rig.request(enable_all), R"({"ok":true,"data":{"count":2}})");
  // With nothing left to switch on, the request still succeeds and answers zero.
  EXPECT_EQ(rig.request(enable_all), R"({"ok":true,"data":{"count":0}})");
  ASSERT_EQ(switch_off("two"), true);
  // Each answer counts its own request's changes: after 2 and 0, switching off one skill gives 1,
  // not a running total of 3.
  EXPECT_EQ(rig.request(enable_all), R"({"ok":true,"data":{"count":1}})");
}

}  // namespace
}  // namespace agent::app::dispatch_skills_count_test
