#include "shell/link_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace shell {
namespace {

TEST(LinkHandler, EntryClaimsTheSchemeAndRegistersItselfOnce) {
  test_support::TempDir dir;
  std::vector<std::vector<std::string>> runs;
  const Launcher record = [&](std::vector<std::string> argv) -> base::Status {
    runs.push_back(std::move(argv));
    return {};
  };
  const std::filesystem::path apps = dir.path() / "applications";
  ASSERT_TRUE(install_link_handler(apps, "/opt/my app/tilvaron", record));
  std::ifstream in(apps / kLinkEntryName);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=TILVARON\n"
            "Exec=\"/opt/my app/tilvaron\" %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/sorvanti;\n");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"xdg-mime", "default", "quorvel-app-link.desktop",
                                               "x-scheme-handler/sorvanti"}));
  // Unchanged: nothing is written or run again; a moved executable is registered anew.
  ASSERT_TRUE(install_link_handler(apps, "/opt/my app/tilvaron", record));
  EXPECT_EQ(runs.size(), 1u);
  ASSERT_TRUE(install_link_handler(apps, "/usr/bin/tilvaron", record));
  EXPECT_EQ(runs.size(), 2u);
}

// What stands at the entry's name is read only as a regular file: a FIFO, a link to a device and
// a socket neither hold the start nor feed it, and give way to the entry; a folder stays as it is
// (the write into its name fails and says so), with what it holds.
TEST(LinkHandler, WhatIsNoFileAtTheEntrysNameGivesWayOrStays) {
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    test_support::TempDir dir;
    const std::filesystem::path apps = dir.path() / "applications";
    const std::filesystem::path entry = apps / kLinkEntryName;
    ASSERT_TRUE(test_support::plant_not_a_file(entry, kind));
    int runs = 0;
    const Launcher record = [&](std::vector<std::string>) -> base::Status {
      ++runs;
      return {};
    };
    const auto installed = install_link_handler(apps, "/usr/bin/tilvaron", record);
    if (kind == test_support::NotAFile::Folder) {
      EXPECT_FALSE(installed);
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(test_support::read_file(entry / "inside.txt"), "the user's own file");
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
    EXPECT_EQ(test_support::read_file(entry), link_handler_entry_text("/usr/bin/tilvaron"));
  }
}

}  // namespace
}  // namespace shell
