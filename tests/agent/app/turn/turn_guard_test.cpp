// The release of a running turn's registrations, and the agent list's view of a definition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/models/agent_view.hpp"
#include "agent/app/turn/turn_guard.hpp"
#include "base/json_writer.hpp"

namespace agent::app::turn_guard_test {
namespace {

TEST(TurnGuard, ReleasesBothMapsAndToleratesEntriesAlreadyGone) {
  auto turns = std::make_shared<ActiveTurns>();
  auto flags = std::make_shared<PlanFlags>();
  turns->turns.emplace("s1", CancelToken{});
  turns->turns.emplace("s2", CancelToken{});
  flags->flags.emplace("s1", std::make_shared<std::atomic<bool>>(true));
  { TurnGuard guard("s1", turns, flags); }
  EXPECT_FALSE(turns->turns.contains("s1"));
  EXPECT_FALSE(flags->flags.contains("s1"));
  EXPECT_TRUE(turns->turns.contains("s2"));
  // A session already removed from both maps (deleted meanwhile): nothing changes, nothing fails.
  { TurnGuard guard("s1", turns, flags); }
  release_turn_guard("s9", nullptr, flags.get());
  EXPECT_EQ(turns->turns.size(), 1u);
  EXPECT_TRUE(flags->flags.empty());
}

TEST(AgentView, MembersInOrderWithNullModel) {
  AgentSpec spec;
  spec.name = "explore";
  spec.title = "只读探索";
  spec.description = "d";
  spec.tools = ToolSelection::Allow{{"fs_read"}};
  spec.mcp_groups = {"g"};
  spec.ws = "/w";
  spec.builtin = true;
  EXPECT_EQ(
      base::write_json_value(agent_view_json(spec)),
      R"({"name":"explore","title":"只读探索","description":"d","tools":{"mode":"allow","names":["fs_read"]},)"
      R"("model":null,"system_prompt":"","enabled":true,"builtin":true})");
  spec.model = "m1";
  EXPECT_EQ(agent_view_json(spec)["model"], "m1");
}

}  // namespace
}  // namespace agent::app::turn_guard_test
