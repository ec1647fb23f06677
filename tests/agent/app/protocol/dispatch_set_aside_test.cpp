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

// Each store damaged in other ways (empty, not UTF-8, cut short, a link to a file elsewhere): the
// list says which file was set aside, a save after it keeps the damaged text where the note says,
// and the file a link led to is left as it was.
TEST(DispatchSetAside, EveryStoreDamagedInOtherWaysKeepsItsTextAndSaysSo) {
  struct Store {
    const char* path;
    const char* list;
    const char* change;
    const char* kept;  // the set-aside name, beside the file
    bool empty_is_damage;
    bool set_aside_at_save;  // the note names where it will be kept until the save
  };
  const Store stores[] = {
      {"config/providers.json", R"({"cmd":"list_providers"})",
       R"({"cmd":"set_model_config","base_url":"https://api.example.com/v1","model":"m1","api_key_action":"keep","name":"自建"})",
       "providers.json.bad", true, false},
      {"agents.json", R"({"cmd":"list_agents"})",
       R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审阅","description":"","tools":{"mode":"all"},"system_prompt":"s","enabled":true}})",
       "agents.json.bad", true, false},
      {"config/workspaces.json", R"({"cmd":"list_workspaces"})",
       R"({"cmd":"create_workspace","name":"新空间"})", "workspaces.json.corrupt", true, false},
      {"config/mcp.json", R"({"cmd":"list_mcp_servers"})",
       R"({"cmd":"add_mcp_server","name":"fresh","config":{"type":"http","url":"https://c.example","enabled":false}})",
       "mcp.json.bad", false, true},
  };
  struct Damage {
    const char* what;
    std::string text;
    bool link;  // the file is a link to a file elsewhere holding the text
  };
  const Damage damages[] = {
      {"empty", "", false},
      {"not UTF-8", std::string("{\"providers\": [\"caf\xe9\"]}\x00\xff", 24), false},
      {"cut short", "{\"x\": [1, 2", false},
      {"a link elsewhere", "{ not json", true},
  };
  for (const Store& store : stores) {
    for (const Damage& damage : damages) {
      if (!store.empty_is_damage && damage.text.empty()) continue;
      SCOPED_TRACE(std::string(store.path) + ", " + damage.what);
      DispatchRig rig;
      const fs::path file = rig.root() / store.path;
      const fs::path elsewhere = rig.root().parent_path() / "elsewhere.json";
      fs::create_directories(file.parent_path());
      fs::remove(file);
      if (damage.link) {
        test_support::write_file(elsewhere, damage.text);
        fs::create_symlink(elsewhere, file);
      } else {
        test_support::write_file(file, damage.text);
      }
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      const std::string name = file.filename().string();
      const Json said = store.set_aside_at_save ? Json{{"file", name}, {"keepAs", store.kept}}
                                                : Json{{"file", name}, {"keptAs", store.kept}};
      EXPECT_EQ(data_of(rig, store.list).value("setAside", Json()), said);
      (void)data_of(rig, store.change);
      EXPECT_EQ(data_of(rig, store.list).value("setAside", Json()),
                (Json{{"file", name}, {"keptAs", store.kept}}));
      EXPECT_EQ(test_support::read_file(file.parent_path() / store.kept), damage.text);
      if (damage.link) {
        EXPECT_EQ(test_support::read_file(elsewhere), damage.text);
      }
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_set_aside_test
