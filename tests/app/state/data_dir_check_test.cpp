// The start-up check of the data directory against directories that can and cannot be used.
#include "app/state/data_dir_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace data_dir_check_test {

// Points XDG_DATA_HOME at directories below a temporary one. The old value is put back in the
// destructor, which also runs after a failed ASSERT, so no test passes its setting on to the next.
class DataDirCheck : public ::testing::Test {
 protected:
  DataDirCheck() {
    // saved_ stays empty if the variable was not set, which lets the destructor tell "unset" from
    // "set to an empty text".
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
  }
  ~DataDirCheck() override {
    if (saved_)
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  void use(const std::filesystem::path& xdg) { setenv("XDG_DATA_HOME", xdg.c_str(), 1); }

  test_support::TempDir tmp;

 private:
  std::optional<std::string> saved_;
};

// tmp / "data" does not exist yet, so both levels of the path have to be created. The directory
// must be empty afterwards: whatever the check writes to try it out has to be removed again.
TEST_F(DataDirCheck, AFirstStartCreatesTheDirectoryAndLeavesNoProbeBehind) {
  use(tmp / "data");
  auto dir = app::state::check_app_data_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, tmp.path() / "data" / "quorvel-app");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
}

TEST_F(DataDirCheck, ADirectoryThatCannotBeCreatedOrWrittenIsNamedWithTheSystemsMessage) {
  struct Case {
    const char* what;
    std::function<std::filesystem::path()> prepare;  // answers XDG_DATA_HOME
    std::errc error;
  };
  const auto file_at = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // In the first case a parent of the wanted path is a regular file, in the second the last
  // component itself is one. Both must end in the same error, so a file found at the final path
  // may not pass as an existing directory.
  std::vector<Case> cases = {
      {"below a file",
       [&] {
         file_at(tmp / "file");
         return tmp / "file" / "data";
       },
       std::errc::not_a_directory},
      {"a file in its place",
       [&] {
         file_at(tmp / "taken" / "quorvel-app");
         return tmp / "taken";
       },
       std::errc::not_a_directory},
  };
  // A read-only directory refuses writes only to a user other than root.
  if (::geteuid() != 0) {
    cases.push_back({"read-only",
                     [&] {
                       std::filesystem::create_directories(tmp / "ro" / "quorvel-app");
                       std::filesystem::permissions(tmp / "ro" / "quorvel-app", std::filesystem::perms(0555));
                       return tmp / "ro";
                     },
                     std::errc::permission_denied});
  }
  for (const auto& c : cases) {
    // The obstacle is set up only when its case is reached, and the path it answers is used for
    // the variable and for the expected message.
    const std::filesystem::path xdg = c.prepare();
    use(xdg);
    auto dir = app::state::check_app_data_dir();
    ASSERT_FALSE(dir) << c.what;
    // The message must name the full directory, with quorvel-app appended, and not just the value
    // of XDG_DATA_HOME.
    EXPECT_EQ(dir.error().message, "应用数据目录不可用：" + (xdg / "quorvel-app").string() + "：" +
                                       std::make_error_code(c.error).message())
        << c.what;
  }
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  // The read-only case is not prepared under root, and permissions() throws on a missing path,
  // hence the test for existence.
  if (std::filesystem::exists(tmp / "ro" / "quorvel-app"))
    std::filesystem::permissions(tmp / "ro" / "quorvel-app", std::filesystem::perms(0755));
}

}  // namespace data_dir_check_test
