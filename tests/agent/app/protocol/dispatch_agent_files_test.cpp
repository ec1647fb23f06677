// Through the application as the host builds it: every file the agent reads from its data and
// configuration folders, replaced by a FIFO, a link to /dev/zero or a folder, leaves the agent
// coming up and its requests answered, without the process's memory growing; such a file is
// treated as a damaged one (the model settings, the agents and the workspace list free its name). A failed
// write of the hooks reads as its cause alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/proc_files.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_agent_files_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

enum class Kind { Fifo, DevZero, Folder };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo:
      return "a FIFO";
    case Kind::DevZero:
      return "a link to /dev/zero";
    case Kind::Folder:
      return "a folder";
  }
  return "";
}

void put_in_place(const fs::path& file, Kind kind) {
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove_all(file, ec);
  switch (kind) {
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
      break;
    case Kind::DevZero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Kind::Folder:
      fs::create_directories(file / "inside");
      break;
  }
}

struct AgentFile {
  const char* path;                   // under the agent's data root
  std::vector<const char*> requests;  // each answered with "ok": true
  const char* set_aside = nullptr;    // where the damaged thing is moved, when it is
};

TEST(DispatchAgentFiles, AFileThatIsNoRegularFileIsReadAsDamagedAndTheAgentAnswers) {
  const std::vector<AgentFile> files = {
      {"config/providers.json",
       {R"({"cmd":"list_providers"})", R"({"cmd":"list_models"})"},
       "config/providers.json.bad"},
      {"config/model.json",
       {R"({"cmd":"list_providers"})", R"({"cmd":"get_model_config"})"},
       "config/model.json.bad"},
      {"config/memory.json", {R"({"cmd":"get_memory_config"})"}},
      {"config/lsp.json", {R"({"cmd":"list_workspaces"})"}},
      {"config/workspaces.json", {R"({"cmd":"list_workspaces"})"}, "config/workspaces.json.corrupt"},
      {"config/mcp.json", {R"({"cmd":"list_mcp_servers"})"}},
      {"config/hooks.json", {R"({"cmd":"hooks_get"})"}},
      {"config/skills.json", {R"({"cmd":"list_skill_details"})"}},
      {"security/workspace-hook-trust-v1.json", {R"({"cmd":"hooks_get"})"}},
      {"agents.json", {R"({"cmd":"list_agents"})"}, "agents.json.bad"},
  };
  const long before = static_cast<long>(test_support::own_status_kib("VmHWM"));
  for (const AgentFile& file : files) {
    for (const Kind kind : {Kind::Fifo, Kind::DevZero, Kind::Folder}) {
      SCOPED_TRACE(std::string(file.path) + " as " + kind_name(kind));
      DispatchRig rig;
      const fs::path place = rig.root() / file.path;
      // In place before the application is built again: some files are read only at its start.
      put_in_place(place, kind);
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      for (const char* request : file.requests) {
        const Json reply = DispatchRig::parse(rig.request(request));
        EXPECT_EQ(reply["ok"], true) << request << " → " << reply.dump();
      }
      if (file.set_aside) {
        // A folder may hold what the user wants back and is moved aside; a FIFO or a link holds
        // no settings and is removed. Either way the name is free for the next save.
        std::error_code ec;
        const auto aside = fs::symlink_status(rig.root() / file.set_aside, ec).type();
        if (kind == Kind::Folder)
          EXPECT_EQ(aside, fs::file_type::directory) << file.set_aside;
        else
          EXPECT_EQ(aside, fs::file_type::not_found) << file.set_aside;
        const auto left = fs::symlink_status(place, ec).type();
        EXPECT_TRUE(left == fs::file_type::not_found || left == fs::file_type::regular) << place;
      }
    }
  }
  const long after = static_cast<long>(test_support::own_status_kib("VmHWM"));
  // The files are never read, so the peak stays where thirty applications built one after the
  // other leave it; reading /dev/zero took gigabytes.
  EXPECT_LT(after - before, 256L * 1024) << "peak RSS " << before << " KiB before, " << after << " KiB after";
  std::fprintf(stderr, "peak RSS: %ld KiB before the cases, %ld KiB after\n", before, after);
}

// A hooks file that cannot be written is the system's failure: its cause, with no English kind
// before it and no number after a full disk's Chinese cause.
TEST(DispatchAgentFiles, AHooksFileThatCannotBeWrittenReadsAsItsCause) {
  DispatchRig rig;
  std::error_code ec;
  fs::remove_all(rig.root() / "config" / "hooks.json", ec);
  fs::create_directories(rig.root() / "config" / "hooks.json" / "inside");
  const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"hooks_save","hooks":[]})"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "io_error") << reply.dump();
  const std::string message = reply["error"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("写 hooks.json 失败：")) << message;
}

}  // namespace
}  // namespace agent::app::dispatch_agent_files_test
