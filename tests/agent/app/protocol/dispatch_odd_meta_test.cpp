// Through the application as the host builds it: a session whose meta.json is no metadata file (a
// folder, a FIFO, a link to a device or to a file outside the data folder, a file past the
// stored-file bound) or does not decode is listed without blocking, read, sent to and deleted;
// the turn that gives it metadata again keeps what stood there beside it, never writing through a
// link. A session folder copied whole is listed under its own name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_odd_meta_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// Every request here answers well within this; a reader that blocks on what stands at the name
// never does.
constexpr auto kAnswerBound = std::chrono::seconds(30);

Json answer(DispatchRig& rig, const Json& request) {
  std::future<std::string> reply = rig.start(request.dump());
  if (reply.wait_for(kAnswerBound) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << request.dump();
    std::abort();  // the request still runs and holds the rig
  }
  return DispatchRig::parse(reply.get());
}

fs::path dir_of(DispatchRig& rig, const std::string& id) { return rig.root() / "data" / "sessions" / id; }

Json row_of(const Json& sessions, const std::string& id) {
  for (const Json& row : sessions)
    if (row["id"] == id) return row;
  return Json();
}

struct Case {
  std::string id;
  // Puts the odd thing at the name, given the stored metadata text and a folder outside the data.
  void (*place)(const fs::path& meta, const std::string& stored, const fs::path& outside);
  // What a folder or a regular file held is kept beside the new metadata (a FIFO, a device or a
  // link holds no metadata).
  bool kept;
};

TEST(DispatchOddMeta, ASessionWhoseMetaIsNoMetadataFileIsListedSentToAndDeletedAndWhatStoodThereIsKept) {
  DispatchRig rig;
  const fs::path outside = rig.root().parent_path() / "outside";
  fs::create_directories(outside);
  const Case cases[] = {
      {"folder",
       [](const fs::path& meta, const std::string& stored, const fs::path&) {
         fs::create_directory(meta);
         test_support::write_file(meta / "inside.json", stored);
       },
       true},
      {"fifo",
       [](const fs::path& meta, const std::string&, const fs::path&) { ::mkfifo(meta.c_str(), 0600); },
       false},
      {"device",
       [](const fs::path& meta, const std::string&, const fs::path&) {
         fs::create_symlink("/dev/zero", meta);
       },
       false},
      {"outside",
       [](const fs::path& meta, const std::string& stored, const fs::path& out) {
         test_support::write_file(out / "meta.json", stored);
         fs::create_symlink(out / "meta.json", meta);
       },
       false},
      {"huge",
       [](const fs::path& meta, const std::string& stored, const fs::path&) {
         test_support::write_file(meta, stored);
         fs::resize_file(meta, (std::size_t{64} << 20) + 1);
       },
       true},
      {"mistyped",
       [](const fs::path& meta, const std::string& stored, const fs::path&) {
         Json record = DispatchRig::parse(stored);
         record["plan_mode"] = "no";
         test_support::write_file(meta, record.dump(2));
       },
       true},
  };
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  rig.chat->script({"已记下"});
  for (const Case& c : cases) {
    (void)answer(rig, {{"cmd", "create_session"}, {"id", c.id}});
    (void)answer(rig, {{"cmd", "set_session_title"}, {"session_id", c.id}, {"title", "题" + c.id}});
    const Json sent = answer(rig, {{"cmd", "send"}, {"session_id", c.id}, {"text", "第一轮"}});
    ASSERT_EQ(sent["ok"], true) << c.id << " → " << sent;
  }
  std::vector<std::string> stored;
  for (const Case& c : cases) fs::create_directories(outside / c.id);
  for (const Case& c : cases) {
    const fs::path meta = dir_of(rig, c.id) / "meta.json";
    stored.push_back(test_support::read_file(meta));
    fs::remove(meta);
    c.place(meta, stored.back(), outside / c.id);
  }

  testing::internal::CaptureStderr();
  const Json listed = answer(rig, {{"cmd", "list_sessions"}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const fs::path meta = dir_of(rig, c.id) / "meta.json";
    EXPECT_TRUE(row_of(listed["data"]["sessions"], c.id).is_object()) << listed.dump(1);
    const Json events = answer(rig, {{"cmd", "get_events"}, {"session_id", c.id}});
    EXPECT_EQ(events["ok"], true) << events;

    const Json sent = answer(rig, {{"cmd", "send"}, {"session_id", c.id}, {"text", "第二轮"}});
    EXPECT_EQ(sent["ok"], true) << sent.dump().substr(0, 400);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meta))) << "metadata written again";
    const Json row = row_of(answer(rig, {{"cmd", "list_sessions"}})["data"]["sessions"], c.id);
    EXPECT_EQ(row["event_count"],
              answer(rig, {{"cmd", "get_events"}, {"session_id", c.id}})["data"]["events"].size());
    if (c.id == "outside") {
      EXPECT_TRUE(test_support::read_file(outside / "outside" / "meta.json") == stored[i]);
    }
    const fs::path bad = fs::path(meta) += ".bad";
    if (c.kept) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(bad))) << "what stood at the name is gone";
      if (c.id == "folder") {
        EXPECT_TRUE(test_support::read_file(bad / "inside.json") == stored[i]);
      }
    }

    const Json deleted = answer(rig, {{"cmd", "delete_session"}, {"session_id", c.id}});
    EXPECT_EQ(deleted["ok"], true) << deleted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_of(rig, c.id))));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(outside / "outside" / "meta.json")) << "a link's target is never deleted";
}

}  // namespace
}  // namespace agent::app::dispatch_odd_meta_test

namespace agent::app::dispatch_odd_meta_test {
namespace {

// A session's folder copied whole (a backup the user made beside it) holds the metadata of the
// session it was copied from: it is listed under its own folder's name with that metadata, once,
// and the original once; a turn in the copy writes the copy's metadata, never the original's.
TEST(DispatchOddMeta, ACopiedSessionFolderIsListedUnderItsOwnName) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  rig.chat->script({"已记下"});
  (void)answer(rig, {{"cmd", "create_session"}, {"id", "orig"}});
  (void)answer(rig, {{"cmd", "set_session_title"}, {"session_id", "orig"}, {"title", "原来的"}});
  ASSERT_EQ(answer(rig, {{"cmd", "send"}, {"session_id", "orig"}, {"text", "第一轮"}})["ok"], true);
  fs::copy(dir_of(rig, "orig"), dir_of(rig, "orig-copy"), fs::copy_options::recursive);
  const std::string original = test_support::read_file(dir_of(rig, "orig") / "meta.json");

  const Json listed = answer(rig, {{"cmd", "list_sessions"}})["data"]["sessions"];
  std::vector<std::string> ids;
  for (const Json& row : listed) ids.push_back(row["id"]);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"orig", "orig-copy"})) << listed.dump(1);
  EXPECT_EQ(row_of(listed, "orig-copy")["title"], "原来的");

  ASSERT_EQ(answer(rig, {{"cmd", "send"}, {"session_id", "orig-copy"}, {"text", "第二轮"}})["ok"], true);
  EXPECT_EQ(test_support::read_file(dir_of(rig, "orig") / "meta.json"), original);
  const Json after = answer(rig, {{"cmd", "list_sessions"}})["data"]["sessions"];
  EXPECT_EQ(after.size(), 2u) << after.dump(1);
  EXPECT_EQ(row_of(after, "orig-copy")["event_count"],
            answer(rig, {{"cmd", "get_events"}, {"session_id", "orig-copy"}})["data"]["events"].size());
}

}  // namespace
}  // namespace agent::app::dispatch_odd_meta_test
