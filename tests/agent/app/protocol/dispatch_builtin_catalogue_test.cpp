// Every entry of the built-in catalogue installed through the request entry of the application as
// the host builds it: the entries as the market lists them, each installed with its inputs filled
// where it asks for them, and each then listed as installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/market/market_catalogue.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_builtin_catalogue_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// The built-in market's entries as the listing gives them.
std::vector<Json> builtin_entries(DispatchRig& rig) {
  const Json listing = DispatchRig::parse(rig.request(R"({"cmd":"list_market_entries"})"));
  std::vector<Json> out;
  for (const Json& entry : listing["data"]["entries"])
    if (entry.value("market", "") == kBuiltinMarketId) out.push_back(entry);
  return out;
}

// A value for every input the entry asks for (a connector's auth_inputs, a plug-in's userConfig).
Json inputs_for(const Json& entry) {
  Json inputs = Json::object();
  const Json payload = entry.value("payload", Json::object());
  for (const char* list : {"auth_inputs", "userConfig"}) {
    const Json items = payload.value(list, Json::array());
    for (const Json& item : items) inputs[item.value("key", "")] = "token-for-" + item.value("key", "");
  }
  return inputs;
}

TEST(DispatchBuiltinCatalogue, EveryEntryInstallsAndIsThenListedAsInstalled) {
  DispatchRig rig;
  const std::vector<Json> entries = builtin_entries(rig);
  ASSERT_FALSE(entries.empty());
  for (const Json& entry : entries) {
    const std::string type = entry.value("type", "");
    const std::string name = entry.value("name", "");
    SCOPED_TRACE(type + "/" + name);
    Json request = {{"cmd", "install_market_entry"},
                    {"market", kBuiltinMarketId},
                    {"entry_type", type},
                    {"name", name},
                    {"inputs", inputs_for(entry)}};
    const std::string reply = rig.request(request.dump());
    const Json answer = DispatchRig::parse(reply);
    EXPECT_TRUE(answer.value("ok", false)) << reply;
    // Installed: the entry's name and version from this market (an expert's references beside them).
    Json installed = {{"ok", true},
                      {"type", type},
                      {"name", name},
                      {"version", entry["version"]},
                      {"market", kBuiltinMarketId}};
    if (answer["data"].contains("refs")) installed["refs"] = answer["data"]["refs"];
    EXPECT_EQ(answer["data"], installed) << reply;
  }
  for (const Json& entry : builtin_entries(rig)) {
    SCOPED_TRACE(entry.value("type", "") + "/" + entry.value("name", ""));
    EXPECT_EQ(entry.value("state", ""), "installed") << entry.dump();
  }
  // The team's members kept every tool, as the catalogue writes them.
  const Json team = DispatchRig::parse(rig.request(R"({"cmd":"get_team","id":"code-review-team"})"));
  ASSERT_EQ(team["data"]["members"].size(), 2u) << team.dump();
  for (const Json& member : team["data"]["members"]) EXPECT_EQ(member["tools"], Json({{"mode", "all"}}));
}

}  // namespace
}  // namespace agent::app::dispatch_builtin_catalogue_test
