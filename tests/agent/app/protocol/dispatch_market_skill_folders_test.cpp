// Through the application as the host builds it: where a market skill's files go. A file key that
// is another key's folder, or holds a NUL, is refused before anything is written (so no SKILL.md and
// no skill).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/market_source_holder.hpp"

namespace agent::app::dispatch_market_skill_folders_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

Json skill(const std::string& name, const Json& other_files) {
  Json files = other_files;
  files["SKILL.md"] = "---\nname: " + name + "\ndescription: 来源的\n---\n来源的正文\n";
  return {{"type", "skill"}, {"name", name}, {"version", "9.0.0"}, {"skill", {{"files", files}}}};
}

Json install(DispatchRig& rig, const std::string& market, const std::string& name) {
  return DispatchRig::parse(rig.request(Json{
      {"cmd", "install_market_entry"},
      {"market", market},
      {"entry_type", "skill"},
      {"name", name},
      {"inputs", Json::object()}}.dump()));
}

bool anything_named(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

TEST(DispatchMarketSkillFolders, AFileKeyThatIsAnotherKeysFolderWritesNothing) {
  DispatchRig rig;
  market_source_holder::MarketSourceHolder held{rig.runtime};
  const Json cases[] = {
      skill("file-and-folder", {{"zz", "文件"}, {"zz/a.md", "文件夹里的"}}),
      skill("folder-by-backslash", {{"zz", "文件"}, {"zz\\a.md", "文件夹里的"}}),
      // Cut at its NUL by the file system, the key would write SKILL.md with what was never shown.
      skill("nul-in-key", {{std::string("SKILL.md\0x", 10), "藏起来的正文"}}),
  };
  Json entries = cases;
  entries.push_back(skill("fine", {{"zz/a.md", "文件夹里的"}}));
  held.source->set_index("/kit.json", Json{{"entries", entries}}.dump());
  ASSERT_EQ(DispatchRig::parse(rig.request(
                Json{{"cmd", "add_market_source"}, {"id", "kit"}, {"url", held.source->url("/kit.json")}}
                    .dump()))["ok"],
            true);
  for (const Json& entry : cases) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    EXPECT_NE(install(rig, "kit", name)["ok"], true);
    EXPECT_FALSE(anything_named(rig.root(), name)) << "a refused install left files behind";
    for (const Json& row : rig.data(R"({"cmd":"list_skill_details"})")["skills"])
      EXPECT_NE(row["name"], name);
  }
  EXPECT_EQ(install(rig, "kit", "fine")["ok"], true);
}

}  // namespace
}  // namespace agent::app::dispatch_market_skill_folders_test
