// A copied session folder whose metadata names what no folder of this one is (a climbing path, an
// absolute one, another session, a very long id) or is no file of its own (a link to the
// original's, a FIFO): every writer writes only the folder asked for, the original and what lies
// outside the sessions folder untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_copied_session_names_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

fs::path dir_of(DispatchRig& rig, const std::string& id) { return rig.root() / "data" / "sessions" / id; }

// Every file under `root` but those of `skip`, by path.
std::vector<std::string> files_under(const fs::path& root, const fs::path& skip) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) out.push_back(it->path().string());
  }
  std::ranges::sort(out);
  return out;
}

TEST(DispatchCopiedSessionNames, AWriterOfACopyWritesOnlyItsFolderWhateverItsMetadataNames) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  rig.data(R"({"cmd":"create_session","id":"orig"})");
  rig.data(R"({"cmd":"set_session_title","session_id":"orig","title":"原来的"})");
  const std::string original = test_support::read_file(dir_of(rig, "orig") / "meta.json");

  struct Copy {
    const char* folder;
    std::string names;  // the id its meta.json names; empty: its meta.json is a link or a FIFO
    const char* kind = "file";
  };
  const Copy copies[] = {
      {"c-dots", ".."},       {"c-climb", "../../escaped"},      {"c-abs", (rig.root() / "outside").string()},
      {"c-other", "orig"},    {"c-long", std::string(300, 'x')}, {"c-link", "", "link"},
      {"c-fifo", "", "fifo"},
  };
  for (const Copy& c : copies) {
    fs::copy(dir_of(rig, "orig"), dir_of(rig, c.folder), fs::copy_options::recursive);
    const fs::path meta = dir_of(rig, c.folder) / "meta.json";
    if (std::string(c.kind) == "file") {
      Json named = DispatchRig::parse(original);
      named["id"] = c.names;
      test_support::write_file(meta, named.dump(2));
    } else {
      fs::remove(meta);
      if (std::string(c.kind) == "link")
        fs::create_symlink(dir_of(rig, "orig") / "meta.json", meta);
      else
        ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
    }
  }
  const fs::path sessions = rig.root() / "data" / "sessions";
  const std::vector<std::string> outside = files_under(rig.root(), sessions);

  const char* writes[] = {
      R"({"cmd":"set_policy","approval":"full","session_id":"<id>"})",
      R"({"cmd":"set_plan_mode","session_id":"<id>","enabled":true})",
      R"({"cmd":"set_session_title","session_id":"<id>","title":"改了"})",
      R"({"cmd":"send","session_id":"<id>","text":"你好"})",
  };
  for (const Copy& c : copies) {
    for (const char* w : writes) {
      std::string request = w;
      request.replace(request.find("<id>"), 4, c.folder);
      SCOPED_TRACE(request);
      rig.chat->script({"好的"});
      (void)rig.request(request);
      EXPECT_EQ(test_support::read_file(dir_of(rig, "orig") / "meta.json"), original);
      EXPECT_EQ(files_under(rig.root(), sessions), outside);
    }
  }
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(sessions)) folders.push_back(entry.path().filename());
  std::ranges::sort(folders);
  EXPECT_EQ(folders, (std::vector<std::string>{"c-abs", "c-climb", "c-dots", "c-fifo", "c-link", "c-long",
                                               "c-other", "orig"}));
}

// A folder whose log is no file (a FIFO, a folder) and whose metadata is gone: the listing, the
// events and a turn all answer, none waiting on the FIFO for a writer.
TEST(DispatchCopiedSessionNames, AFolderWhoseLogIsNoFileAnswersEveryRequest) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  const fs::path fifo = dir_of(rig, "log-fifo");
  fs::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "log.jsonl").c_str(), 0600), 0);
  fs::create_directories(dir_of(rig, "log-folder") / "log.jsonl");
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"))["ok"], true);
  for (const std::string id : {"log-fifo", "log-folder"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":")" + id + R"("})"))
                    .contains("ok"));
    rig.chat->script({"好的"});
    EXPECT_TRUE(
        DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":")" + id + R"(","text":"你好"})"))
            .contains("ok"));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_copied_session_names_test
