// Through the application as the host builds it: two market sources offering an entry of the same
// type and name give one entry, the later source's, to the listing, to an install and to an
// expert's dependency look-up alike; and two install records of one plug-in count as the later one
// both for the listing and for an expert's readiness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/market_source_holder.hpp"

namespace agent::app::dispatch_market_merge_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

Json stdio_connector(const std::string& name, const std::string& command) {
  return {{"type", "connector"},
          {"name", name},
          {"version", "1.0.0"},
          {"connector", {{"transport", {{"type", "stdio"}, {"command", command}}}}}};
}

Json skill(const std::string& name, const std::string& version) {
  return {{"type", "skill"},
          {"name", name},
          {"version", version},
          {"skill", {{"files", {{"SKILL.md", "---\nname: " + name + "\n---\n"}}}}}};
}

Json plugin(const std::string& name) {
  return {
      {"type", "plugin"},
      {"name", name},
      {"version", "1.0.0"},
      {"plugin",
       {{"manifest",
         {{"name", name}, {"mcpServers", {{"web", {{"type", "http"}, {"url", "https://kit.example/mcp"}}}}}}},
        {"files", {{"README.md", "kit"}}}}}};
}

// An expert bundle that needs the connector `dependency`.
Json expert_needing(const std::string& name, const std::string& dependency) {
  const Json manifest = {{"format", "zel-expert-bundle/1"},
                         {"type", "expert"},
                         {"profile", {{"id", name}, {"name", "Analyst"}, {"prompt", "Answer with numbers."}}},
                         {"dependencies", {{"connectors", {dependency}}}}};
  return {{"type", "expert"}, {"name", name}, {"version", "2.0.0"}, {"expert", {{"manifest", manifest}}}};
}

struct TwoSources : DispatchRig {
  void offer(const std::string& id, const std::vector<Json>& entries) {
    source->set_index("/" + id + ".json", Json{{"entries", Json(entries)}}.dump());
    ASSERT_EQ(request(R"({"cmd":"add_market_source","id":")" + id + R"(","url":")" +
                      source->url("/" + id + ".json") + R"("})"),
              R"({"ok":true,"data":{"ok":true,"id":")" + id + R"("}})");
  }
  Json listing() { return parse(request(R"({"cmd":"list_market_entries"})"))["data"]; }
  Json install(const std::string& market, const std::string& type, const std::string& name) {
    return parse(request(R"({"cmd":"install_market_entry","market":")" + market + R"(","entry_type":")" +
                         type + R"(","name":")" + name + R"(","inputs":{}})"));
  }
  // The listed entries of `type` and `name`, as their markets.
  std::vector<std::string> offered(const std::string& type, const std::string& name) {
    std::vector<std::string> markets;
    const Json listed = listing();
    for (const auto& entry : listed["entries"])
      if (entry["type"] == type && entry["name"] == name) markets.push_back(entry["market"]);
    return markets;
  }
  market_source_holder::MarketSourceHolder held{runtime};
  std::shared_ptr<fakes::FakeMarketSource>& source = held.source;
};

TEST(MarketMerge, TheLaterSourceOffersAnEntryToTheListingTheInstallAndTheDependencies) {
  TwoSources rig;
  rig.offer("first", {stdio_connector("free", "first-mcp"), skill("notes", "1.0.0"),
                      expert_needing("analyst", "free")});
  rig.offer("second", {stdio_connector("free", "second-mcp"), skill("notes", "2.0.0")});

  // One row each: the later source's.
  EXPECT_EQ(rig.offered("connector", "free"), std::vector<std::string>{"second"});
  EXPECT_EQ(rig.offered("skill", "notes"), std::vector<std::string>{"second"});
  EXPECT_EQ(rig.offered("expert", "analyst"), std::vector<std::string>{"first"});

  // The earlier source's entry is no longer offered.
  EXPECT_EQ(rig.install("first", "connector", "free")["error"]["message"],
            "bad request: 市场「first」已没有条目「free」，可能已下架，请刷新目录");
  EXPECT_EQ(rig.app->hub->user_connector_config("free"), std::nullopt);

  // The expert comes from the only source that has it; its dependency from the one that offers it.
  const Json installed = rig.install("first", "expert", "analyst");
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  EXPECT_EQ(installed["data"]["refs"], Json::parse(R"([{"name":"free","result":"installed"}])"));
  const auto free = rig.app->hub->user_connector_config("free");
  ASSERT_TRUE(free);
  EXPECT_EQ(std::get<mcp::StdioTransport>(free->transport).command, "second-mcp");
  EXPECT_EQ(free->source, "market:second:free");
  std::vector<std::string> recorded;
  for (const auto& record : load_installed_records(*rig.app->market))
    recorded.push_back(record.type + "/" + record.name + "@" + record.market);
  EXPECT_EQ(recorded, (std::vector<std::string>{"connector/free@second", "expert/analyst@first"}));

  // The row shows what was installed from it.
  std::vector<std::string> states;
  const Json listed = rig.listing();
  for (const auto& entry : listed["entries"]) {
    if (entry["type"] == "connector" && entry["name"] == "free")
      states.push_back(entry["state"].get<std::string>() + "@" +
                       entry["installed_market"].get<std::string>());
  }
  EXPECT_EQ(states, std::vector<std::string>{"installed@second"});
}

TEST(MarketMerge, OfTwoInstallRecordsTheLaterCountsForTheListingAndForReadiness) {
  TwoSources rig;
  rig.offer("team", {plugin("kit")});
  ASSERT_TRUE(save_installed_records(*rig.app->market,
                                     {{"plugin", "kit", "1.0.0", "team", "2026-01-01T00:00:00Z", false},
                                      {"plugin", "kit", "1.0.0", "team", "2026-01-02T00:00:00Z", true}}));
  ASSERT_EQ(
      rig.request(
          R"({"cmd":"save_expert","profile":{"id":"kitted","name":"n","prompt":"p","plugins":["kit"]}})"),
      R"({"ok":true,"data":{"saved":"kitted"}})");

  std::vector<Json> enabled;
  const Json listed = rig.listing();
  for (const auto& entry : listed["entries"]) {
    if (entry["type"] == "plugin" && entry["name"] == "kit") enabled.push_back(entry["installed_enabled"]);
  }
  EXPECT_EQ(enabled, std::vector<Json>{true});
  const Json ready = DispatchRig::parse(rig.request(R"({"cmd":"expert_readiness","id":"kitted"})"))["data"];
  EXPECT_EQ(ready["plugins"], Json::parse(R"([{"name":"kit","status":"ready","description":""}])"));
  EXPECT_EQ(ready["missing"], 0);
}

}  // namespace
}  // namespace agent::app::dispatch_market_merge_test
