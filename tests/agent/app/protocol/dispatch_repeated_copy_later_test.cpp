// A file that repeats an id, loaded on a full disk: its changes are refused in the user's words
// alone (no program head), and once there is room again the copy is made at the next listing, not
// only at the next start or change, and the listing says where it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_repeated_copy_later_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct Store {
  const char* path;  // under the data root
  std::string text;  // two entries of the id "twin"; the later one carries `later`
  const char* list;
  const char* change;
  const char* kept;  // the copy beside the file
  const char* refusal;
};

TEST(DispatchRepeatedCopyLater, TheCopyIsMadeAtTheNextListingAndRefusalsHaveNoProgramHead) {
  const std::string later(std::size_t{2} << 20, 'x');
  DispatchRig probe;
  const fs::path folder = probe.root().parent_path();
  const std::string ws =
      R"(","path":")" + folder.string() + R"(","kind":"local","created_at":"2024-01-01T00:00:00Z"})";
  const std::vector<Store> stores = {
      {"config/workspaces.json",
       R"([{"id":"twin","name":"第一条)" + ws + R"(,{"id":"twin","name":")" + later + ws + "]",
       R"({"cmd":"list_workspaces"})", R"({"cmd":"select_workspace","id":"twin"})", "workspaces.json.corrupt",
       "workspaces.json 中标识重复，原文件未能另存（"},
      {"agents.json",
       R"({"custom":[{"name":"twin","title":"第一条","description":"a"},{"name":"twin","title":"第二条",)"
       R"("description":")" +
           later + R"("}]})",
       R"({"cmd":"list_agents"})",
       R"({"cmd":"save_agent","spec":{"name":"twin","title":"改过","description":"a","tools":{"mode":"all"},)"
       R"("system_prompt":"s","enabled":true}})",
       "agents.json.bad", "agents.json 中名称重复，原文件未能另存（"},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    rig.drop_app();
    test_support::SmallFileSystem disk(rig.root(), std::size_t{16} << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs a tmpfs of its own (root)";
    const fs::path file = rig.root() / store.path;
    test_support::write_file(file, store.text);
    disk.fill();
    disk.give_back(std::size_t{1} << 20);
    rig.rebuild();
    ASSERT_TRUE(rig.app);

    const Json refused = DispatchRig::parse(rig.request(store.change));
    ASSERT_EQ(refused["ok"], false) << refused.dump().substr(0, 400);
    EXPECT_EQ(refused["error"]["message"].get<std::string>().find(store.refusal), 0u) << refused.dump();

    // Room again: the listing makes the copy and names it; the file is not yet written over.
    disk.free_space();
    const Json listed = rig.data(store.list);
    EXPECT_EQ(listed.value("setAside", Json()),
              (Json{{"file", file.filename().string()}, {"keptAs", store.kept}, {"repeated", {"twin"}}}));
    EXPECT_TRUE(test_support::read_file(file.parent_path() / store.kept) == store.text);
    rig.drop_app();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_repeated_copy_later_test
