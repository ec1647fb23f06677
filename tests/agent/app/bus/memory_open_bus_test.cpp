// Opening a memory fact with the file manager on a private session bus (this program runs under
// dbus-run-session): the shell's opener, reached through the file-manager interface the host
// fills, hands the fact's URI to a fake org.freedesktop.FileManager1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/app/memory/memory_methods.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "shell/bus/fake_file_manager.hpp"
#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;

// The file-manager interface as the host fills it from the shell.
class ShellBrowser final : public WorkspaceBrowser {
 public:
  base::Status open_folder(const fs::path& folder) override { return shell::open_folder(folder); }
  base::Status show_item(const fs::path& file) override { return shell::show_item_in_folder(file); }
};

TEST(MemoryOpenOnBus, TheFileManagerReceivesTheFactsUri) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  test_support::FakeFileManager manager;
  ASSERT_TRUE(manager.owns_name());
  test_support::TempDir dir;
  const fs::path root = dir / "agent";
  const fs::path memory = root / "data" / "memories" / "projects" / "ws" / "memory";
  fs::create_directories(memory);
  std::ofstream(memory / "fact-1.md") << "---\nname: a\n---\nbody\n";
  // xdg-open is found on PATH (the row is present) but never started: the bus answers.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 1\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);

  MemoryServices services;
  services.data_root = root;
  services.desktop.search_path = bin.string();
  services.desktop.browser = std::make_shared<ShellBrowser>();
  services.desktop.launch = [](std::vector<std::string>) -> base::Status {
    return base::fail("not expected");
  };
  ASSERT_TRUE(open_memory_with(services, "ws", "fact-1", "explorer"));
  gchar* uri = g_filename_to_uri(fs::canonical(memory / "fact-1.md").c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.uris(), std::vector<std::string>{uri});
  g_free(uri);
}

}  // namespace
}  // namespace agent::app
