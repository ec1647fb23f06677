// The sub-agents', the connectors' and the hooks' files written by an editor that puts a byte-order
// mark before the text: each is read as the user wrote it, its entries listed, nothing set aside,
// and the file stays in its place.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_bom_stores_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";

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
    const fs::path file = rig.root() / store.path;
    test_support::write_file(file, kBom + store.text);
    rig.rebuild();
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
}  // namespace agent::app::dispatch_bom_stores_test
