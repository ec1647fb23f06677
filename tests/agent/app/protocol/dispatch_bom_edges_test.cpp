// The providers' and the workspaces' files with a byte-order mark in odd places: two marks, a mark
// before text that does not parse, a mark alone. Whatever the start makes of them, the user's bytes
// stay on disk, in the file or set aside as they were; a list read from behind a mark is saved
// again with its entries and without the mark. The sub-agents', the connectors' and the hooks'
// files after a mark are read as the user wrote them, nothing set aside.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_bom_edges_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";

Json data_of(DispatchRig& rig, const std::string& request) {
  const Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply.dump();
  return reply.contains("data") ? reply["data"] : Json();
}

struct Store {
  const char* path;  // under the data root
  const char* list;
  const char* kept;   // the set-aside name beside the file
  std::string valid;  // a file the user wrote, holding `mark`
  const char* mark;
};

std::vector<Store> stores() {
  return {
      {"config/providers.json", R"({"cmd":"list_providers"})", "providers.json.bad",
       R"({"providers":[{"id":"mine","name":"我的供应商","base_url":"https://my.example/v1","api_key":"",)"
       R"("model":"m1","models":[{"id":"m1"}]}],"active":"mine"})",
       "我的供应商"},
      {"config/workspaces.json", R"({"cmd":"list_workspaces"})", "workspaces.json.corrupt",
       R"([{"id":"w1","name":"我的空间","path":"/tmp/rr-last-ws","kind":"local",)"
       R"("created_at":"2024-01-01T00:00:00Z"}])",
       "我的空间"},
  };
}

TEST(DispatchBomEdges, TheUsersBytesStayWhateverTheMarksAre) {
  for (const Store& store : stores()) {
    const std::pair<const char*, std::string> texts[] = {
        {"two marks", kBom + kBom + store.valid},
        {"a mark before text that does not parse", kBom + store.valid.substr(0, store.valid.size() - 3)},
        {"a mark alone", kBom},
        {"a mark after spaces", "  " + kBom + store.valid},
    };
    for (const auto& [what, text] : texts) {
      SCOPED_TRACE(std::string(store.path) + ", " + what);
      DispatchRig rig;
      const fs::path file = rig.restart_over(store.path, text);
      ASSERT_TRUE(rig.app);
      const Json data = data_of(rig, store.list);
      const fs::path kept = file.parent_path() / store.kept;
      if (data.contains("setAside")) {
        EXPECT_EQ(test_support::read_file(kept), text) << data.dump();
      } else {
        // Read as the list: then it shows the user's entry, or the file still holds the bytes.
        const bool shown = data.dump().find(store.mark) != std::string::npos;
        EXPECT_TRUE(shown || test_support::read_file(file) == text) << data.dump();
      }
    }
  }
}

TEST(DispatchBomEdges, AListReadFromBehindAMarkIsSavedWithItsEntries) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    const fs::path file = rig.restart_over(store.path, kBom + store.valid);
    ASSERT_TRUE(rig.app);
    if (std::string(store.path).find("providers") != std::string::npos) {
      data_of(rig, Json{{"cmd", "set_model_config"},
                        {"name", "新的供应商"},
                        {"base_url", rig.chat->base_url()},
                        {"models", Json::array({Json{{"id", "m-a"}}})}}
                       .dump());
    } else {
      const fs::path folder = rig.root() / "another-ws";
      fs::create_directories(folder);
      data_of(rig,
              Json{{"cmd", "add_local_workspace"}, {"path", folder.string()}, {"name", "新的空间"}}.dump());
    }
    const std::string saved = test_support::read_file(file);
    EXPECT_FALSE(saved.starts_with(kBom)) << saved;
    EXPECT_NE(saved.find(store.mark), std::string::npos) << saved;
    EXPECT_TRUE(Json::accept(saved)) << saved;
    EXPECT_FALSE(fs::exists(file.parent_path() / store.kept));
    const std::string listed = data_of(rig, store.list).dump();
    EXPECT_NE(listed.find(store.mark), std::string::npos) << listed;
  }
}

struct MarkedStore {
  const char* path;  // under the data root
  std::string text;  // what the user wrote, after the mark
  const char* list;
  const char* shown;  // what the list shows of the user's entry
};

TEST(DispatchBomStores, AFileAfterAMarkIsReadAsTheUserWroteIt) {
  const MarkedStore stores[] = {
      {"agents.json", R"({"custom":[{"name":"my_helper","title":"我的助手","description":"帮忙"}]})",
       R"({"cmd":"list_agents"})", "我的助手"},
      {"config/mcp.json", R"({"my-docs":{"type":"http","url":"https://docs.example/mcp","enabled":false}})",
       R"({"cmd":"list_mcp_servers"})", "my-docs"},
      {"config/hooks.json",
       R"({"timeoutMs":5000,"hooks":[{"event":"Stop","type":"command","command":"echo 收工"}]})",
       R"({"cmd":"hooks_get"})", "echo 收工"},
  };
  for (const MarkedStore& store : stores) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    const fs::path file = rig.restart_over(store.path, kBom + store.text);
    ASSERT_TRUE(rig.app);
    const Json data = rig.data(store.list);
    EXPECT_NE(data.dump().find(store.shown), std::string::npos) << data.dump();
    EXPECT_FALSE(data.contains("setAside")) << data.dump();
    EXPECT_EQ(test_support::read_file(file), kBom + store.text);
    for (const char* aside : {".bad", ".corrupt"}) {
      fs::path kept = file;
      kept += aside;
      EXPECT_FALSE(fs::exists(kept)) << kept;
    }
  }
}

TEST(DispatchBomStores, HooksAfterAMarkAnswerTheirRowsAndTheTimeOut) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config/hooks.json",
                           kBom + R"({"timeoutMs":5000,"hooks":[{"event":"Stop","type":"command",)"
                                  R"("command":"echo bye"},{"event":"PreToolUse","matcher":"shell",)"
                                  R"("type":"command","command":"echo guard"}]})");
  const Json data = rig.data(R"({"cmd":"hooks_get"})");
  EXPECT_EQ(data["timeoutMs"], 5000) << data.dump();
  ASSERT_EQ(data["hooks"].size(), 2u) << data.dump();
  EXPECT_EQ(data["hooks"][0]["command"], "echo bye");
  EXPECT_EQ(data["hooks"][1]["matcher"], "shell");
}

}  // namespace
}  // namespace agent::app::dispatch_bom_edges_test
