// Showing a file in its folder on a private session bus (this program runs under dbus-run-session):
// the call reaches a fake org.freedesktop.FileManager1 with the file's URI; without one on the bus
// the parent folder is opened instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/bus/fake_file_manager.hpp"
#include "shell/opener.hpp"

namespace shell {
namespace {

using test_support::FakeFileManager;

struct Launches {
  std::vector<std::vector<std::string>> argvs;
  Launcher launcher() {
    return [this](std::vector<std::string> argv) -> base::Status {
      argvs.push_back(std::move(argv));
      return {};
    };
  }
};

TEST(ShowItemOnBus, WithoutAFileManagerTheParentFolderIsOpened) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Launches launches;
  ASSERT_TRUE(show_item_in_folder("/tmp/some dir/file name.txt", launches.launcher()));
  EXPECT_EQ(launches.argvs, (std::vector<std::vector<std::string>>{{"xdg-open", "/tmp/some dir"}}));
}

TEST(ShowItemOnBus, ShowItemsReachesTheFileManagerWithTheFileUri) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.owns_name());
  Launches launches;
  ASSERT_TRUE(show_item_in_folder("/tmp/some dir/报告 #1.txt", launches.launcher()));
  EXPECT_TRUE(launches.argvs.empty());
  EXPECT_EQ(manager.uris(), std::vector<std::string>{"file:///tmp/some%20dir/%E6%8A%A5%E5%91%8A%20%231.txt"});
}

TEST(ShowItemOnBus, OpenFolderFailureIsTheLaunchersError) {
  Launcher refusing = [](std::vector<std::string>) -> base::Status {
    return base::fail("program not found");
  };
  auto opened = open_folder("/tmp", refusing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "program not found");
}

}  // namespace
}  // namespace shell
