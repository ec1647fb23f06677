// A session folder copied by hand keeps the metadata of the session it was copied from: every
// writer of a session (its policy, title, plan mode, persona) reads and writes the folder it was
// asked for, so the original is never changed through its copy, and a copy naming a session that
// does not exist makes no such session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_copied_session_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

fs::path dir_of(DispatchRig& rig, const std::string& id) { return rig.root() / "data" / "sessions" / id; }

Json meta_of(DispatchRig& rig, const std::string& id) {
  return DispatchRig::parse(test_support::read_file(dir_of(rig, id) / "meta.json"));
}

TEST(DispatchCopiedSession, EveryWriterWritesTheFolderAskedForAndMakesNoOtherSession) {
  DispatchRig rig;
  rig.data(R"({"cmd":"create_session","id":"n4-orig"})");
  rig.data(R"({"cmd":"set_session_title","session_id":"n4-orig","title":"原来的"})");
  fs::copy(dir_of(rig, "n4-orig"), dir_of(rig, "n4-copy"), fs::copy_options::recursive);
  rig.data(R"({"cmd":"set_session_title","session_id":"n4-copy","title":"副本"})");
  const std::string original = test_support::read_file(dir_of(rig, "n4-orig") / "meta.json");
  // A copy whose metadata names a session that was never made (its original deleted, say).
  fs::copy(dir_of(rig, "n4-orig"), dir_of(rig, "n4-lone"), fs::copy_options::recursive);
  Json lone = meta_of(rig, "n4-lone");
  lone["id"] = "n4-gone";
  test_support::write_file(dir_of(rig, "n4-lone") / "meta.json", lone.dump(2));

  struct Write {
    const char* name;
    std::string request;  // with <id> for the session
  };
  const Write writes[] = {
      {"set_policy", R"({"cmd":"set_policy","approval":"full","session_id":"<id>"})"},
      {"set_plan_mode", R"({"cmd":"set_plan_mode","session_id":"<id>","enabled":true})"},
      {"set_session_title", R"({"cmd":"set_session_title","session_id":"<id>","title":"改了"})"},
  };
  for (const std::string id : {"n4-copy", "n4-lone"}) {
    for (const Write& w : writes) {
      SCOPED_TRACE(id + " " + w.name);
      std::string request = w.request;
      request.replace(request.find("<id>"), 4, id);
      const Json answer = rig.data(request);
      if (answer.contains("session_id")) {
        EXPECT_EQ(answer["session_id"], id);
      }
      EXPECT_EQ(test_support::read_file(dir_of(rig, "n4-orig") / "meta.json"), original);
      EXPECT_FALSE(fs::exists(dir_of(rig, "n4-gone"))) << "a phantom session was made";
      EXPECT_EQ(meta_of(rig, id)["id"], id);
    }
    const Json meta = meta_of(rig, id);
    EXPECT_EQ(meta["policy_override"], "full");
    EXPECT_EQ(meta["plan_mode"], true);
    EXPECT_EQ(meta["title"], "改了");
  }
  const Json orig = meta_of(rig, "n4-orig");
  EXPECT_EQ(orig["policy_override"], nullptr);
  EXPECT_EQ(orig["title"], "原来的");

  std::vector<std::string> ids;
  const Json listed = rig.data(R"({"cmd":"list_sessions"})");
  for (const Json& row : listed["sessions"]) ids.push_back(row["id"]);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"n4-copy", "n4-lone", "n4-orig"})) << listed.dump(1);
}

}  // namespace
}  // namespace agent::app::dispatch_copied_session_test

namespace agent::app::dispatch_copied_session_test {
namespace {

// A session folder whose meta.json is gone (deleted by hand, lost in a copy) but whose log stands is
// listed under its folder's name, opened and turned in; the turn gives it metadata again. A folder
// with neither is not a session.
TEST(DispatchCopiedSession, AFolderWhoseMetadataIsGoneBesideItsLogIsListedAndOpened) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  rig.chat->script({"第一轮的回答"});
  rig.data(R"({"cmd":"create_session","id":"kept-log"})");
  rig.data(R"({"cmd":"send","session_id":"kept-log","text":"第一轮"})");
  fs::remove(dir_of(rig, "kept-log") / "meta.json");
  fs::create_directories(dir_of(rig, "empty-folder"));

  const Json listed = rig.data(R"({"cmd":"list_sessions"})")["sessions"];
  std::vector<std::string> ids;
  for (const Json& row : listed) ids.push_back(row["id"]);
  EXPECT_EQ(ids, std::vector<std::string>{"kept-log"}) << listed.dump(1);
  EXPECT_FALSE(rig.data(R"({"cmd":"get_events","session_id":"kept-log"})")["events"].empty());

  rig.chat->script({"第二轮的回答"});
  EXPECT_EQ(rig.data(R"({"cmd":"send","session_id":"kept-log","text":"第二轮"})")["final_text"],
            "第二轮的回答");
  EXPECT_TRUE(fs::exists(dir_of(rig, "kept-log") / "meta.json"));
  EXPECT_EQ(meta_of(rig, "kept-log")["id"], "kept-log");
}

}  // namespace
}  // namespace agent::app::dispatch_copied_session_test
