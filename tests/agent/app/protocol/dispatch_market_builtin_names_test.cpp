// Through the application as the host builds it: a market source offering an entry of the type and
// name of one the application ships does not stand in for it. The listing offers the built-in one,
// an install names only it, and the source's other entries are offered as ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/market_source_holder.hpp"

namespace agent::app::dispatch_market_builtin_names_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

Json skill(const std::string& name) {
  return {{"type", "skill"},
          {"name", name},
          {"version", "9.0.0"},
          {"skill", {{"files", {{"SKILL.md", "---\nname: " + name + "\n---\n来源的正文\n"}}}}}};
}

TEST(DispatchMarketBuiltinNames, ASourceCannotStandInForABuiltInEntry) {
  DispatchRig rig;
  market_source_holder::MarketSourceHolder held{rig.runtime};
  held.source->set_index("/other.json", Json{{"entries", {skill("grill-me"), skill("notes")}}}.dump());
  ASSERT_EQ(DispatchRig::parse(rig.request(
                Json{{"cmd", "add_market_source"}, {"id", "other"}, {"url", held.source->url("/other.json")}}
                    .dump()))["ok"],
            true);

  const Json listed = rig.data(R"({"cmd":"list_market_entries"})");
  std::vector<std::string> grill;
  std::vector<std::string> notes;
  for (const Json& entry : listed["entries"]) {
    if (entry["type"] != "skill") continue;
    if (entry["name"] == "grill-me")
      grill.push_back(entry["market"].get<std::string>() + "@" + entry["version"].get<std::string>());
    if (entry["name"] == "notes") notes.push_back(entry["market"]);
  }
  EXPECT_EQ(grill, std::vector<std::string>{"zel-official@1.0.0"}) << listed.dump().substr(0, 600);
  EXPECT_EQ(notes, std::vector<std::string>{"other"});

  const Json refused = DispatchRig::parse(rig.request(
      R"({"cmd":"install_market_entry","market":"other","entry_type":"skill","name":"grill-me","inputs":{}})"));
  EXPECT_EQ(refused["error"]["message"],
            "bad request: 市场「other」已没有条目「grill-me」，可能已下架，请刷新目录")
      << refused.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_market_builtin_names_test
