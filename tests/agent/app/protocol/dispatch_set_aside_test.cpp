// A stored list whose file does not parse starts over, and its list's reply says which file was
// set aside and under what name, so that the page can tell the user why the list is empty.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_set_aside_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct DamagedList {
  const char* path;            // under the agent's data root
  const char* text;            // what the user's file holds
  const char* list;            // the list request
  Json set_aside;              // the reply's note once the list was read
  const char* change;          // a request that saves the list again (or null)
  Json after_change;           // the note after it
  const char* kept = nullptr;  // where the damaged text is then, under the data root
};

Json data_of(DispatchRig& rig, const char* request) {
  const Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply.dump();
  return reply.contains("data") ? reply["data"] : Json();
}

TEST(DispatchSetAside, AListWhoseFileDidNotParseSaysItWasSetAside) {
  const std::vector<DamagedList> lists = {
      {"config/providers.json", "{\"providers\": [", R"({"cmd":"list_providers"})",
       Json{{"file", "providers.json"}, {"keptAs", "providers.json.bad"}}, nullptr, Json(),
       "config/providers.json.bad"},
      {"agents.json", "{\"agents\": ", R"({"cmd":"list_agents"})",
       Json{{"file", "agents.json"}, {"keptAs", "agents.json.bad"}}, nullptr, Json(), "agents.json.bad"},
      {"config/workspaces.json", "[{", R"({"cmd":"list_workspaces"})",
       Json{{"file", "workspaces.json"}, {"keptAs", "workspaces.json.corrupt"}},
       R"({"cmd":"create_workspace","name":"新空间"})",
       Json{{"file", "workspaces.json"}, {"keptAs", "workspaces.json.corrupt"}},
       "config/workspaces.json.corrupt"},
      // The connectors' file stays where it is until the next save sets it aside.
      {"config/mcp.json", R"({"a":{"type":"http","url":"https://a.example","url":"https://b.example"}})",
       R"({"cmd":"list_mcp_servers"})", Json{{"file", "mcp.json"}, {"keepAs", "mcp.json.bad"}},
       R"({"cmd":"add_mcp_server","name":"fresh","config":{"type":"http","url":"https://c.example","enabled":false}})",
       Json{{"file", "mcp.json"}, {"keptAs", "mcp.json.bad"}}, "config/mcp.json.bad"},
  };
  for (const DamagedList& list : lists) {
    SCOPED_TRACE(list.path);
    DispatchRig rig;
    // Written before the application is built: some files are read only at its start.
    test_support::write_file(rig.root() / list.path, list.text);
    rig.rebuild();
    ASSERT_TRUE(rig.app);
    Json data = data_of(rig, list.list);
    EXPECT_EQ(data.value("setAside", Json()), list.set_aside) << data.dump();
    // Read again, the list still says so: the file is gone from its place by now.
    data = data_of(rig, list.list);
    EXPECT_EQ(data.value("setAside", Json()), list.set_aside) << data.dump();
    if (list.change) {
      (void)data_of(rig, list.change);
      data = data_of(rig, list.list);
      EXPECT_EQ(data.value("setAside", Json()), list.after_change) << data.dump();
    }
    EXPECT_EQ(test_support::read_file(rig.root() / list.kept), list.text);

    // The next start reads the file the application saved: nothing is said any more.
    if (list.change) {
      rig.rebuild();
      data = data_of(rig, list.list);
      EXPECT_FALSE(data.contains("setAside")) << data.dump();
    }
  }
}

TEST(DispatchSetAside, AListWhoseFileLoadedSaysNothing) {
  DispatchRig rig;
  for (const char* list : {R"({"cmd":"list_providers"})", R"({"cmd":"list_agents"})",
                           R"({"cmd":"list_workspaces"})", R"({"cmd":"list_mcp_servers"})"}) {
    const Json data = data_of(rig, list);
    EXPECT_FALSE(data.contains("setAside")) << list << " → " << data.dump();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_set_aside_test
