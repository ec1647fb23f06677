// The copy a store keeps of a file that repeats an id is the only place the later entries stay once
// the list is saved without them. When the copy cannot be made (the disk full) the file is never
// written over: a change is refused until a later try makes the copy. A link planted where the copy
// goes is never taken for the copy nor written through; the copy is a file of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_repeated_copy_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct Store {
  const char* path;  // under the data root
  std::string text;  // two entries of the id "twin"; the later one carries `later`
  const char* list;
  const char* change;  // a change that saves the list
  const char* kept;    // the copy beside the file
};

std::vector<Store> stores(const fs::path& folder, const std::string& later) {
  const std::string ws =
      R"(","path":")" + folder.string() + R"(","kind":"local","created_at":"2024-01-01T00:00:00Z"})";
  const auto provider = [](const std::string& name) {
    return R"({"id":"twin","name":")" + name +
           R"(","base_url":"https://one.example/v1","api_key":"","model":"m1","models":[{"id":"m1"}]})";
  };
  return {
      {"config/workspaces.json",
       R"([{"id":"twin","name":"第一条)" + ws + R"(,{"id":"twin","name":")" + later + ws + "]",
       R"({"cmd":"list_workspaces"})", R"({"cmd":"select_workspace","id":"twin"})",
       "workspaces.json.corrupt"},
      {"agents.json",
       R"({"custom":[{"name":"twin","title":"第一条","description":"a"},{"name":"twin","title":"第二条",)"
       R"("description":")" +
           later + R"("}]})",
       R"({"cmd":"list_agents"})",
       R"({"cmd":"save_agent","spec":{"name":"twin","title":"改过","description":"a","tools":{"mode":"all"},)"
       R"("system_prompt":"s","enabled":true}})",
       "agents.json.bad"},
      {"config/providers.json",
       R"({"active":"twin","providers":[)" + provider("第一条") + "," + provider(later) + "]}",
       R"({"cmd":"list_providers"})", R"({"cmd":"set_active_provider","id":"twin"})", "providers.json.bad"},
  };
}

TEST(DispatchRepeatedCopy, AFileWhoseCopyCannotBeMadeIsNeverWrittenOver) {
  // The later entry is larger than the room left, the list without it is not.
  const std::string later(std::size_t{2} << 20, 'x');
  DispatchRig probe;
  for (const Store& store : stores(probe.root().parent_path(), later)) {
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

    const Json listed = rig.data(store.list);
    EXPECT_EQ(listed.value("setAside", Json()),
              (Json{{"file", file.filename().string()}, {"repeated", {"twin"}}}));
    const Json refused = DispatchRig::parse(rig.request(store.change));
    EXPECT_EQ(refused["ok"], false) << refused.dump().substr(0, 400);
    EXPECT_NE(refused.dump().find("未能另存"), std::string::npos) << refused.dump().substr(0, 400);
    EXPECT_TRUE(test_support::read_file(file) == store.text) << "the file was written over";
    EXPECT_FALSE(fs::exists(file.parent_path() / store.kept));

    // With room again, the change makes the copy first and is saved.
    disk.free_space();
    (void)rig.data(store.change);
    EXPECT_TRUE(test_support::read_file(file.parent_path() / store.kept) == store.text);
    EXPECT_EQ(test_support::read_file(file).find(later), std::string::npos);
    rig.drop_app();
  }
}

TEST(DispatchRepeatedCopy, ALinkWhereTheCopyGoesIsNeitherTheCopyNorWrittenThrough) {
  DispatchRig probe;
  const fs::path outside = probe.root().parent_path() / "outside.json";
  for (const Store& store : stores(probe.root().parent_path(), "第二条")) {
    // A link back to the file itself (its bytes read through it are the very text), and one to a
    // file that does not exist yet.
    for (const fs::path& target : {fs::path(fs::path(store.path).filename()), outside}) {
      SCOPED_TRACE(std::string(store.path) + " → " + target.string());
      DispatchRig rig;
      const fs::path file = rig.root() / store.path;
      const fs::path link = file.parent_path() / store.kept;
      fs::create_directories(file.parent_path());
      fs::create_symlink(target, link);
      rig.restart_over(store.path, store.text);
      const Json listed = rig.data(store.list);
      const std::string copy = std::string(store.kept) + ".1";
      EXPECT_EQ(listed.value("setAside", Json()).value("keptAs", ""), copy) << listed.dump();
      (void)rig.data(store.change);
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), target);
      EXPECT_FALSE(fs::exists(outside));
      EXPECT_EQ(test_support::read_file(file.parent_path() / copy), store.text);
      EXPECT_FALSE(fs::is_symlink(file.parent_path() / copy));
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_repeated_copy_test
