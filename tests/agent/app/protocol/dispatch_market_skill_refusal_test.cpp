// Through the application as the host builds it: a market skill whose files its install would
// refuse leaves nothing behind. An entry whose file key the writer refuses is not listed (the
// listing checks keys by the writer's own rule); one whose file the writer refuses otherwise (a
// text that is not a string) is refused before any file is written, so no SKILL.md and no skill.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/market_source_holder.hpp"

namespace agent::app::dispatch_market_skill_refusal_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

Json skill(const std::string& name, const Json& other_files) {
  Json files = other_files;
  files["SKILL.md"] = "---\nname: " + name + "\ndescription: 半成品\n---\n正文\n";
  return {{"type", "skill"}, {"name", name}, {"version", "1.0.0"}, {"skill", {{"files", files}}}};
}

bool anything_named(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

TEST(DispatchMarketSkillRefusal, ARefusedSkillInstallLeavesNoFileAndNoSkill) {
  DispatchRig rig;
  market_source_holder::MarketSourceHolder held{rig.runtime};
  held.source->set_index("/kit.json",
                         Json{{"entries",
                               {skill("folded-key", {{"docs//a.md", "折叠的路径"}}),
                                skill("number-file", {{"notes.md", 5}}), skill("fine", Json::object())}}}
                             .dump());
  ASSERT_EQ(DispatchRig::parse(rig.request(
                Json{{"cmd", "add_market_source"}, {"id", "kit"}, {"url", held.source->url("/kit.json")}}
                    .dump()))["ok"],
            true);

  std::vector<std::string> offered;
  const Json listed = rig.data(R"({"cmd":"list_market_entries"})");
  for (const Json& entry : listed["entries"])
    if (entry["market"] == "kit") offered.push_back(entry["name"]);
  std::ranges::sort(offered);
  EXPECT_EQ(offered, (std::vector<std::string>{"fine", "number-file"})) << listed.dump().substr(0, 1500);

  const auto install = [&](const std::string& name) {
    return DispatchRig::parse(rig.request(Json{
        {"cmd", "install_market_entry"},
        {"market", "kit"},
        {"entry_type", "skill"},
        {"name", name},
        {"inputs", Json::object()}}.dump()));
  };
  EXPECT_EQ(install("folded-key")["error"]["message"],
            "bad request: 市场「kit」已没有条目「folded-key」，可能已下架，请刷新目录");
  const Json refused = install("number-file");
  EXPECT_EQ(refused["error"]["message"], "bad request: 条目「number-file」文件 notes.md 的内容不是字符串")
      << refused.dump();
  for (const std::string name : {"folded-key", "number-file"}) {
    EXPECT_FALSE(anything_named(rig.root(), name)) << name << " left files behind";
    for (const Json& row : rig.data(R"({"cmd":"list_skill_details"})")["skills"])
      EXPECT_NE(row["name"], name);
  }
  EXPECT_EQ(install("fine")["ok"], true);
  EXPECT_TRUE(anything_named(rig.root(), "fine"));
}

}  // namespace
}  // namespace agent::app::dispatch_market_skill_refusal_test
