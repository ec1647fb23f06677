// The custom sub-agent commands through the request entry as the page uses them: the listing
// carries every field the page saves back, so switching a sub-agent off or editing it keeps its
// connector groups and its grant to delegate, in the list, in the registry turns read, and after a
// restart.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "base/json_writer.hpp"

namespace agent::app::dispatch_subagents_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// The custom sub-agent "delegator" as the list shows it.
Json listed(DispatchRig& rig) {
  const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"list_agents"})"));
  for (const Json& a : reply["data"]["custom"])
    if (a["name"] == "delegator") return a;
  return Json();
}

// What the page sends back for a listed sub-agent: its fields, the model only when it has one.
Json page_spec(const Json& view) {
  Json spec = Json::object();
  for (const char* key :
       {"name", "title", "description", "tools", "system_prompt", "enabled", "mcp_groups", "task_grant"})
    spec[key] = view[key];
  if (view["model"].is_string()) spec["model"] = view["model"];
  return spec;
}

std::string save(DispatchRig& rig, const Json& spec) {
  return rig.request(base::write_json_value(Json{{"cmd", "save_agent"}, {"spec", spec}}));
}

TEST(DispatchSubAgents, ASwitchAndAnEditKeepConnectorGroupsAndTheGrant) {
  DispatchRig rig;
  const Json saved = Json::parse(R"({"name":"delegator","title":"委派者","description":"分派子任务",
      "tools":{"mode":"allow","names":["fs_read","task"]},"system_prompt":"你负责分派。",
      "mcp_groups":["fs","git"],"enabled":true,"task_grant":true})");
  ASSERT_EQ(save(rig, saved), R"({"ok":true,"data":{"saved":"delegator","hot":true}})");
  const Json view = listed(rig);
  EXPECT_EQ(
      base::write_json_value(view),
      R"({"name":"delegator","title":"委派者","description":"分派子任务",)"
      R"("tools":{"mode":"allow","names":["fs_read","task"]},"model":null,"system_prompt":"你负责分派。",)"
      R"("enabled":true,"builtin":false,"mcp_groups":["fs","git"],"task_grant":true})");

  // Switched off, then edited (another title and a model), each from what the list shows.
  Json off = page_spec(view);
  off["enabled"] = false;
  ASSERT_EQ(save(rig, off), R"({"ok":true,"data":{"saved":"delegator","hot":true}})");
  Json edited = page_spec(listed(rig));
  edited["title"] = "总调度";
  edited["model"] = "fast";
  ASSERT_EQ(save(rig, edited), R"({"ok":true,"data":{"saved":"delegator","hot":true}})");

  for (const char* when : {"saved", "restarted"}) {
    SCOPED_TRACE(when);
    const Json now = listed(rig);
    EXPECT_EQ(now["enabled"], false);
    EXPECT_EQ(now["title"], "总调度");
    EXPECT_EQ(now["model"], "fast");
    EXPECT_EQ(now["mcp_groups"], Json::parse(R"(["fs","git"])"));
    EXPECT_EQ(now["task_grant"], true);
    const auto kept = rig.app->agents->find_custom_agent("delegator");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->mcp_groups, (std::vector<std::string>{"fs", "git"}));
    EXPECT_TRUE(kept->task_grant);
    if (std::string(when) == "saved") rig.rebuild();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_subagents_test
