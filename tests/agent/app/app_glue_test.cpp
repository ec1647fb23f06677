// Small helpers the service methods rest on: memory summaries by key, plug-in agents by name, the
// events after a compaction, and the hook identity triples.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/hooks/hook_keys.hpp"
#include "agent/app/memory/memory_project_map.hpp"
#include "agent/app/models/plugin_agents_view.hpp"
#include "agent/app/sessions/event_tail.hpp"
#include "base/json_writer.hpp"

namespace agent::app::app_glue_test {
namespace {

// Calls four stand-alone helpers with small inputs built in place; no agent or session runs behind
// them. The tests share no state and can run in any order. Most checks compare a whole result, so
// the order of entries, the handling of repeats and the answer to empty input are fixed along with
// the values.
TEST(AppGlue, MemorySummariesByKeyKeepTheLaterOfTwo) {
  const auto map =
      memory_summaries_by_key({{"notes", "2025-01-01", 1}, {"ws", "x", 2}, {"notes", "2025-02-02", 7}});
  // The second "notes" entry replaces the first as a whole: the number is 7, neither 1 nor the sum
  // 8.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("notes"), (MemoryProjectSummary{"notes", "2025-02-02", 7}));
  EXPECT_TRUE(memory_summaries_by_key({}).empty());
}

TEST(AppGlue, PluginAgentsComeInNameOrderWithTheirAgentsInListOrder) {
  auto spec = [](std::string name) {
    AgentSpec out;
    out.name = std::move(name);
    return out;
  };
  PluginAgentMap map;
  map["b"] = {spec("b2"), spec("b1")};
  map["a"] = {spec("a1")};
  map["c"] = {};
  // The plug-ins go in as b, a, c and come out as a, b, c, while b2 stays ahead of b1 because
  // agent lists are not sorted. A plug-in without agents keeps its key with an empty array.
  const auto json = plugin_agents_json(std::move(map), [](const AgentSpec& s) { return base::Json(s.name); });
  EXPECT_EQ(base::write_json_value(json), R"({"a":["a1"],"b":["b2","b1"],"c":[]})");
  EXPECT_EQ(base::write_json_value(plugin_agents_json({}, {})), "{}");
}

TEST(AppGlue, EventsAfterASequenceNumber) {
  std::vector<SessionEvent> events;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) events.push_back(SessionEvent{seq, {}, EventKind::Note{"n"}});
  auto seqs = [](const std::vector<SessionEvent>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& e : list) out.push_back(e.seq);
    return out;
  };
  // The bound is exclusive: 3 itself is left out. A number past the last event, such as 9 below,
  // gives an empty list.
  EXPECT_EQ(seqs(events_after_seq(events, 3)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(seqs(events_after_seq(events, 0)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(events_after_seq(events, 5).empty());
  EXPECT_TRUE(events_after_seq(events, 9).empty());
  // Sequence numbers start at 1 and indexes at 0, so the event after 4 is events[4].
  EXPECT_EQ(events_after_seq(events, 4).front(), events[4]);
}

TEST(AppGlue, HookKeySetSortsAndDropsRepeats) {
  auto spec = [](std::string event, std::string matcher, std::string fingerprint) {
    HookSpec out;
    out.plugin = "workspace";
    out.event = std::move(event);
    out.matcher = std::move(matcher);
    out.fingerprint = std::move(fingerprint);
    return out;
  };
  const auto keys = hook_spec_key_set({spec("PreToolUse", "b", "f1"), spec("PreToolUse", "a", "f2"),
                                       spec("PreToolUse", "a", "f2"), spec("PostToolUse", "z", "f0")});
  // Order goes by event, then matcher: "PostToolUse" sorts before "PreToolUse", then "a" before
  // "b". The two identical "a" specs become one key, so four specs give three.
  EXPECT_EQ(std::vector<HookKey>(keys.begin(), keys.end()),
            (std::vector<HookKey>{
                {"PostToolUse", "z", "f0"}, {"PreToolUse", "a", "f2"}, {"PreToolUse", "b", "f1"}}));
}

}  // namespace
}  // namespace agent::app::app_glue_test
