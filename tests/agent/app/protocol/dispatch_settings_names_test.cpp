// Through the application as the host builds it: a folder or a FIFO at the name of a settings file
// (workspaces.json, providers.json, agents.json, model.json) beside a backup from an earlier start
// never keeps the workbench from coming up or a save from being written. The earlier backup stays
// as it was, the folder moves to a fresh backup name, the FIFO is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_settings_names_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

enum class Kind { Fifo, Folder };

struct SettingsFile {
  const char* path;                   // under the agent's data root
  const char* backup;                 // the backup an earlier start left beside it
  std::vector<const char*> requests;  // saves (and reads) each answered with "ok": true
  bool saved = true;                  // whether those write the file again
};

fs::file_type type_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

TEST(DispatchSettingsNames, ANonFileBesideAnEarlierBackupIsClearedAndTheWorkbenchSaves) {
  const std::vector<SettingsFile> files = {
      {"config/workspaces.json",
       "config/workspaces.json.corrupt",
       {R"({"cmd":"create_workspace","name":"新空间"})", R"({"cmd":"list_workspaces"})"}},
      {"config/providers.json",
       "config/providers.json.bad",
       {R"({"cmd":"set_active_provider","id":"builtin-vasko"})", R"({"cmd":"list_providers"})"}},
      {"agents.json",
       "agents.json.bad",
       {R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审阅"}})",
        R"({"cmd":"delete_agent","name":"reviewer"})", R"({"cmd":"list_agents"})"}},
      {"config/model.json", "config/model.json.bad", {R"({"cmd":"get_model_config"})"}, false},
  };
  const std::string earlier = "[\"an earlier start's damaged text\"";
  for (const SettingsFile& file : files) {
    for (const Kind kind : {Kind::Fifo, Kind::Folder}) {
      SCOPED_TRACE(std::string(file.path) + (kind == Kind::Fifo ? " as a FIFO" : " as a folder"));
      DispatchRig rig;
      const fs::path place = rig.root() / file.path;
      const fs::path backup = rig.root() / file.backup;
      std::error_code ec;
      fs::remove_all(place, ec);
      test_support::write_file(backup, earlier);
      if (kind == Kind::Fifo)
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0) << place;
      else
        test_support::write_file(place / "inside.txt", "the user's own file");
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      for (const char* request : file.requests) {
        const Json reply = DispatchRig::parse(rig.request(request));
        EXPECT_EQ(reply["ok"], true) << request << " → " << reply.dump();
      }
      EXPECT_EQ(test_support::read_file(backup), earlier);
      fs::path moved = backup;
      moved += ".1";
      if (kind == Kind::Folder) {
        EXPECT_EQ(test_support::read_file(moved / "inside.txt"), "the user's own file");
      } else {
        EXPECT_EQ(type_at(moved), fs::file_type::not_found);
      }
      EXPECT_EQ(type_at(place), file.saved ? fs::file_type::regular : fs::file_type::not_found);
      // A second start finds the name as the first left it and keeps every backup.
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      EXPECT_EQ(test_support::read_file(backup), earlier);
      EXPECT_EQ(type_at(moved), kind == Kind::Folder ? fs::file_type::directory : fs::file_type::not_found);
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_settings_names_test
