// Through the application as the host builds it: a session whose meta.json does not decode stays in
// the session list, without its metadata, and its events read as before; a meta.json behind a
// UTF-8 byte-order mark is read as the metadata it holds. A turn in such a session gives it
// metadata again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_damaged_meta_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

fs::path meta_of(DispatchRig& rig, const std::string& id) {
  return rig.root() / "data" / "sessions" / id / "meta.json";
}

Json listed(DispatchRig& rig) {
  const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
  EXPECT_EQ(reply["ok"], true) << reply;
  return reply["data"]["sessions"];
}

Json row_of(const Json& sessions, const std::string& id) {
  for (const Json& row : sessions)
    if (row["id"] == id) return row;
  return Json();
}

Json events_of(DispatchRig& rig, const std::string& id) {
  const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":")" + id + R"("})"));
  EXPECT_EQ(reply["ok"], true) << id << " → " << reply;
  return reply["data"]["events"];
}

// The stored metadata text with one member changed (or removed, for a null `value`).
std::string with_member(const std::string& stored, const std::string& key, const Json& value, bool remove) {
  Json meta = DispatchRig::parse(stored);
  if (remove)
    meta.erase(key);
  else
    meta[key] = value;
  return meta.dump(2);
}

TEST(DispatchDamagedMeta, ASessionWhoseMetadataDoesNotDecodeIsListedWithoutItAndItsEventsRead) {
  DispatchRig rig;
  struct Case {
    std::string id;
    std::string (*damage)(const std::string& stored);
  };
  const Case cases[] = {
      {"missing", [](const std::string& s) { return with_member(s, "created_at", nullptr, true); }},
      {"plan-null", [](const std::string& s) { return with_member(s, "plan_mode", nullptr, false); }},
      {"count-text", [](const std::string& s) { return with_member(s, "event_count", "3", false); }},
      {"time-number", [](const std::string& s) { return with_member(s, "updated_at", 1741046400, false); }},
      {"twice", [](const std::string& s) { return R"({"title":"再来一次",)" + s.substr(1); }},
      {"cut", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"short-array", [](const std::string&) { return std::string(R"(["short-array","标题","系统"])"); }},
      {"not-utf8", [](const std::string& s) { return "\xFF" + s; }},
  };
  // Each session has a stored turn and a title of its own; one more is left whole. No memory is
  // extracted after a turn (its reads would speak of the damage too).
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  std::vector<std::string> ids{"whole", "bom"};
  for (const Case& c : cases) ids.push_back(c.id);
  rig.chat->script({"已记下"});
  std::vector<Json> events;
  for (const std::string& id : ids) {
    (void)rig.request(R"({"cmd":"create_session","id":")" + id + R"("})");
    (void)rig.request(R"({"cmd":"set_session_title","session_id":")" + id + R"(","title":"题)" + id + "\"}");
    const Json sent =
        DispatchRig::parse(rig.request(Json{{"cmd", "send"}, {"session_id", id}, {"text", "第一轮"}}.dump()));
    ASSERT_EQ(sent["ok"], true) << id << " → " << sent;
    events.push_back(events_of(rig, id));
  }
  const Json before = listed(rig);
  ASSERT_EQ(before.size(), ids.size());

  // The damage; a byte-order mark before the whole text is none.
  test_support::write_file(meta_of(rig, "bom"),
                           "\xEF\xBB\xBF" + test_support::read_file(meta_of(rig, "bom")));
  for (const Case& c : cases)
    test_support::write_file(meta_of(rig, c.id), c.damage(test_support::read_file(meta_of(rig, c.id))));

  testing::internal::CaptureStderr();
  const Json after = listed(rig);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.size(), ids.size()) << after.dump(1);
  EXPECT_EQ(row_of(after, "whole"), row_of(before, "whole"));
  EXPECT_EQ(row_of(after, "bom"), row_of(before, "bom"));
  for (const Case& c : cases) {
    const Json row = row_of(after, c.id);
    ASSERT_TRUE(row.is_object()) << c.id << " is not listed";
    // Without metadata: no title and nothing counted, its times those of its files.
    EXPECT_TRUE(row["title"].is_null()) << c.id << ": " << row;
    EXPECT_EQ(row["event_count"], 0) << c.id;
    EXPECT_EQ(row["plan_mode"], false) << c.id;
    EXPECT_TRUE(row["updated_at"].is_string()) << c.id;
    EXPECT_TRUE(row["created_at"].is_string()) << c.id;
    EXPECT_NE(said.find("降级为无元数据（" + meta_of(rig, c.id).string() + "）"), std::string::npos)
        << c.id << ": " << said;
  }
  EXPECT_EQ(said.find(meta_of(rig, "bom").string()), std::string::npos) << said;
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(events_of(rig, ids[i]), events[i]) << ids[i];

  // A turn in a session listed without metadata stores it again, counting every event.
  testing::internal::CaptureStderr();
  const Json sent =
      DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"missing","text":"第二轮"})"));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent["ok"], true) << sent;
  const Json row = row_of(listed(rig), "missing");
  EXPECT_EQ(row["event_count"], events_of(rig, "missing").size()) << row;
  EXPECT_TRUE(row["title"].is_string()) << row;
}

}  // namespace
}  // namespace agent::app::dispatch_damaged_meta_test
