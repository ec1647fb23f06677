// Through the application as the host builds it: anything but a regular file at the name of a
// settings file (workspaces.json, providers.json, agents.json, model.json, mcp.json) beside a backup
// from an earlier start never keeps the workbench from coming up or a save from being written. The
// earlier backup stays as it was, a folder moves to a fresh backup name, the rest is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_settings_names_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

using test_support::NotAFile;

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

const SettingsFile kWorkspaces = {
    "config/workspaces.json",
    "config/workspaces.json.corrupt",
    {R"({"cmd":"create_workspace","name":"新空间"})", R"({"cmd":"list_workspaces"})"}};
const SettingsFile kProviders = {
    "config/providers.json",
    "config/providers.json.bad",
    {R"({"cmd":"set_active_provider","id":"builtin-vasko"})", R"({"cmd":"list_providers"})"}};
const SettingsFile kAgents = {"agents.json",
                              "agents.json.bad",
                              {R"({"cmd":"save_agent","spec":{"name":"reviewer","title":"审阅"}})",
                               R"({"cmd":"delete_agent","name":"reviewer"})", R"({"cmd":"list_agents"})"}};
const SettingsFile kModel = {
    "config/model.json", "config/model.json.bad", {R"({"cmd":"get_model_config"})"}, false};
const SettingsFile kMcp = {"config/mcp.json",
                           "config/mcp.json.bad",
                           {R"({"cmd":"add_mcp_server","name":"notes","config":{"type":"http",)"
                            R"("url":"https://example.com/mcp","enabled":false}})",
                            R"({"cmd":"list_mcp_servers"})"}};

// Each kind at each file's name beside an earlier backup: the workbench comes up and answers the
// requests, the earlier backup stays as it was, a folder moves to the next backup name with what
// it holds and anything else is removed; a second start finds the name as the first left it.
// Answers the replies of the last request of each start, by file and kind.
void check_settings_names(const std::vector<SettingsFile>& files, const std::vector<NotAFile>& kinds) {
  const std::string earlier = "[\"an earlier start's damaged text\"";
  for (const SettingsFile& file : files) {
    for (const NotAFile kind : kinds) {
      SCOPED_TRACE(std::string(file.path) + " as " + test_support::not_a_file_name(kind));
      DispatchRig rig;
      const fs::path place = rig.root() / file.path;
      const fs::path backup = rig.root() / file.backup;
      std::error_code ec;
      fs::remove_all(place, ec);
      test_support::write_file(backup, earlier);
      ASSERT_TRUE(test_support::plant_not_a_file(place, kind)) << place;
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      Json last;
      for (const char* request : file.requests) {
        last = DispatchRig::parse(rig.request(request));
        EXPECT_EQ(last["ok"], true) << request << " → " << last.dump();
      }
      EXPECT_EQ(test_support::read_file(backup), earlier);
      fs::path moved = backup;
      moved += ".1";
      if (kind == NotAFile::Folder) {
        EXPECT_EQ(test_support::read_file(moved / "inside.txt"), "the user's own file");
      } else {
        EXPECT_EQ(type_at(moved), fs::file_type::not_found);
      }
      EXPECT_EQ(type_at(place), file.saved ? fs::file_type::regular : fs::file_type::not_found);
      if (std::string_view(file.path) == kMcp.path) {
        EXPECT_NE(last.dump().find("\"notes\""), std::string::npos) << last.dump();
      }
      // A second start finds the name as the first left it and keeps every backup.
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      EXPECT_EQ(test_support::read_file(backup), earlier);
      EXPECT_EQ(type_at(moved),
                kind == NotAFile::Folder ? fs::file_type::directory : fs::file_type::not_found);
    }
  }
}

TEST(DispatchSettingsNames, ANonFileBesideAnEarlierBackupIsClearedAndTheWorkbenchSaves) {
  check_settings_names({kWorkspaces, kProviders, kAgents, kModel}, {NotAFile::Fifo, NotAFile::Folder});
}

// A socket cannot even be opened, and a link to a device opens as the device: each is judged by
// what it is, as the FIFO and the folder are; the connectors' file as the others.
TEST(DispatchSettingsNames, ASocketOrALinkToADeviceBesideAnEarlierBackupIsClearedAndTheWorkbenchSaves) {
  check_settings_names({kWorkspaces, kProviders, kAgents, kModel, kMcp},
                       {NotAFile::Socket, NotAFile::LinkToDevZero});
  check_settings_names({kMcp}, {NotAFile::Fifo, NotAFile::Folder});
}

}  // namespace
}  // namespace agent::app::dispatch_settings_names_test
