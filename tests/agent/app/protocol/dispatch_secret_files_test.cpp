// Files that hold conversations, hook commands or keys are the user's alone: what the application
// writes for a session and for the user's hooks, driven through the request entry, has mode 0600.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_secret_files_test {
namespace {

using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DispatchSecretFiles, SessionsAndTheUsersHooksAreWrittenForTheUserAlone) {
  // A umask that lets others read what is created with the usual 0666 shows which files ask for less.
  const mode_t old_mask = ::umask(022);
  DispatchRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"create_session","id":"s1"})"),
            R"({"ok":true,"data":{"session_id":"s1"}})");
  const auto sent =
      DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"my secret plan"})"));
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto saved = rig.request(
      R"({"cmd":"hooks_save","hooks":[{"event":"Stop","type":"command","command":"notify --token t0ken"}]})");
  ASSERT_EQ(saved, R"({"ok":true,"data":{"ok":true}})");

  std::vector<fs::path> session_files;
  for (const auto& entry : fs::recursive_directory_iterator(rig.root()))
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "s1")
      session_files.push_back(entry.path());
  ASSERT_GE(session_files.size(), 2u) << "the session's log and its meta";
  for (const auto& file : session_files) EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_EQ(mode_of(rig.root() / "config" / "hooks.json"), 0600u);
  ::umask(old_mask);
}

}  // namespace
}  // namespace agent::app::dispatch_secret_files_test
