// A stored list that gives one id to two entries (a file copied or merged by hand): the workspaces,
// the sub-agents and the providers each use the first entry of the id, list it once, say at the head
// of the list that the later entry was dropped and where the whole file was kept, and the commands
// that act on the id act on that one entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "base/json_writer.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_repeated_ids_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct RepeatingStore {
  const char* path;  // under the data root
  std::string text;  // two entries of the id "twin", the first named 第一条, the later 第二条
  const char* list;
  const char* entries;  // the list's member that holds the entries
  const char* id_key;   // an entry's id member
  const char* kept;     // the copy beside the file
  // A command on the id; then what the list should show of it.
  std::function<void(DispatchRig&, const Json& listed)> act;
};

int count_of(const Json& entries, const char* id_key) {
  int n = 0;
  for (const Json& e : entries)
    if (e.value(id_key, "") == "twin") ++n;
  return n;
}

std::vector<RepeatingStore> stores(const fs::path& folder) {
  const std::string ws = R"({"name":"%","path":")" + folder.string() +
                         R"(","kind":"local","created_at":"2024-01-01T00:00:00Z",)";
  auto workspace = [&](const char* name, const char* selected) {
    std::string entry = ws;
    entry.replace(entry.find('%'), 1, name);
    return R"({"id":"twin",)" + entry.substr(1) + R"("last_selected_at":")" + selected + "\"}";
  };
  auto provider = [](const char* name, const char* url) {
    return std::string(R"({"id":"twin","name":")") + name + R"(","base_url":")" + url +
           R"(","api_key":"","model":"m1","models":[{"id":"m1"}]})";
  };
  return {
      // The later entry was selected last (both after the default): the first is used all the same.
      {"config/workspaces.json",
       "[" + workspace("第一条", "2200-01-02T00:00:00Z") + "," + workspace("第二条", "2200-03-01T00:00:00Z") +
           "]",
       R"({"cmd":"list_workspaces"})", "workspaces", "id", "workspaces.json.corrupt",
       [](DispatchRig& rig, const Json& listed) {
         EXPECT_EQ(listed["current"]["name"], "第一条") << listed.dump();
         (void)rig.data(R"({"cmd":"select_workspace"})");
         Json selected = rig.data(R"({"cmd":"select_workspace","id":"twin"})");
         EXPECT_EQ(selected["current"]["name"], "第一条") << selected.dump();
         Json removed = rig.data(R"({"cmd":"remove_workspace","id":"twin"})");
         EXPECT_EQ(count_of(removed["workspaces"], "id"), 0) << removed.dump();
         // Removed once, it is gone: nothing of the id is left to remove.
         const Json again = DispatchRig::parse(rig.request(R"({"cmd":"remove_workspace","id":"twin"})"));
         EXPECT_EQ(again["ok"], false) << again.dump();
       }},
      {"agents.json",
       R"({"custom":[{"name":"twin","title":"第一条","description":"a"},)"
       R"({"name":"twin","title":"第二条","description":"b"}]})",
       R"({"cmd":"list_agents"})", "custom", "name", "agents.json.bad",
       [](DispatchRig& rig, const Json&) {
         const Json spec = Json::parse(R"({"name":"twin","title":"改过的第一条","description":"a",)"
                                       R"("tools":{"mode":"all"},"system_prompt":"s","enabled":true})");
         (void)rig.data(base::write_json_value(Json{{"cmd", "save_agent"}, {"spec", spec}}));
         const Json listed = rig.data(R"({"cmd":"list_agents"})");
         ASSERT_EQ(count_of(listed["custom"], "name"), 1) << listed.dump();
         const std::string saved = test_support::read_file(rig.root() / "agents.json");
         EXPECT_NE(saved.find("改过的第一条"), std::string::npos) << saved;
         EXPECT_EQ(saved.find("第二条"), std::string::npos) << saved;
       }},
      {"config/providers.json",
       R"({"active":"twin","providers":[)" + provider("第一条", "https://one.example/v1") + "," +
           provider("第二条", "https://two.example/v1") + "]}",
       R"({"cmd":"list_providers"})", "providers", "id", "providers.json.bad",
       [](DispatchRig& rig, const Json& listed) {
         int active = 0;
         for (const Json& p : listed["providers"]) active += p.value("active", false) ? 1 : 0;
         EXPECT_LE(active, 1) << listed.dump();
         (void)rig.data(R"({"cmd":"set_active_provider","id":"twin"})");
         const Json after = rig.data(R"({"cmd":"list_providers"})");
         ASSERT_EQ(count_of(after["providers"], "id"), 1) << after.dump();
         for (const Json& p : after["providers"]) {
           if (p["id"] != "twin") continue;
           EXPECT_EQ(p["active"], true) << after.dump();
           EXPECT_EQ(p["base_url"], "https://one.example/v1") << after.dump();
         }
       }},
  };
}

TEST(DispatchRepeatedIds, EachStoreUsesTheFirstOfAnIdAndKeepsTheLaterAside) {
  DispatchRig probe;
  for (const RepeatingStore& store : stores(probe.root().parent_path())) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    const fs::path file = rig.restart_over(store.path, store.text);
    ASSERT_TRUE(rig.app);
    const Json listed = rig.data(store.list);
    EXPECT_EQ(count_of(listed[store.entries], store.id_key), 1) << listed.dump();
    const std::string shown = listed.dump();
    EXPECT_NE(shown.find("第一条"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("第二条"), std::string::npos) << shown;
    EXPECT_EQ(listed.value("setAside", Json()),
              (Json{{"file", file.filename().string()}, {"keptAs", store.kept}, {"repeated", {"twin"}}}));
    // The whole file, the later entry with it, is kept beside it.
    EXPECT_EQ(test_support::read_file(file.parent_path() / store.kept), store.text);
    store.act(rig, listed);

    // Started again over the same file: no second copy is made.
    rig.rebuild();
    (void)rig.data(store.list);
    fs::path second = file.parent_path() / store.kept;
    second += ".1";
    EXPECT_FALSE(fs::exists(second));
  }
}

TEST(DispatchRepeatedIds, AnEarlierBackupIsNeverReplacedByTheCopy) {
  DispatchRig rig;
  const fs::path file = rig.root() / "agents.json";
  const std::string text = R"({"custom":[{"name":"twin","title":"甲"},{"name":"twin","title":"乙"}]})";
  test_support::write_file(file, text);
  test_support::write_file(rig.root() / "agents.json.bad", "{ an older damaged file");
  rig.rebuild();
  const Json listed = rig.data(R"({"cmd":"list_agents"})");
  EXPECT_EQ(listed.value("setAside", Json::object()).value("keptAs", ""), "agents.json.bad.1")
      << listed.dump();
  EXPECT_EQ(test_support::read_file(rig.root() / "agents.json.bad"), "{ an older damaged file");
  EXPECT_EQ(test_support::read_file(rig.root() / "agents.json.bad.1"), text);
}

// A save takes a sub-agent's name and a provider's id without their surrounding spaces, so "twin "
// beside "twin" is the same one: listed once and said, the later entry kept in the copy, so an edit of one
// never overwrites the other unseen.
TEST(DispatchRepeatedIds, IdsThatDifferOnlyBySurroundingSpacesAreOneId) {
  const struct {
    const char* path;
    std::string text;
    const char* list;
    const char* entries;
    const char* id_key;
    const char* kept;
  } stores[] = {
      {"agents.json",
       R"({"custom":[{"name":"twin","title":"第一条","description":"a"},)"
       R"({"name":"twin ","title":"第二条","description":"b"}]})",
       R"({"cmd":"list_agents"})", "custom", "name", "agents.json.bad"},
      {"config/providers.json",
       R"({"active":"twin","providers":[{"id":"twin","name":"第一条","base_url":"https://one.example/v1",)"
       R"("api_key":"","model":"m1","models":[{"id":"m1"}]},{"id":"　twin","name":"第二条",)"
       R"("base_url":"https://two.example/v1","api_key":"","model":"m1","models":[{"id":"m1"}]}]})",
       R"({"cmd":"list_providers"})", "providers", "id", "providers.json.bad"},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    const fs::path file = rig.restart_over(store.path, store.text);
    const Json listed = rig.data(store.list);
    int twins = 0;
    for (const Json& e : listed[store.entries])
      twins += e.value(store.id_key, "").find("twin") != std::string::npos ? 1 : 0;
    EXPECT_EQ(twins, 1) << listed.dump();
    EXPECT_EQ(listed.dump().find("第二条"), std::string::npos) << listed.dump();
    EXPECT_EQ(listed.value("setAside", Json()),
              (Json{{"file", file.filename().string()}, {"keptAs", store.kept}, {"repeated", {"twin"}}}));
    EXPECT_EQ(test_support::read_file(file.parent_path() / store.kept), store.text);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_repeated_ids_test
