#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = std::string(v);
  }
  ~EnvGuard() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(AppDataDir, FollowsXdgDataHomeAndFallsBackToHome) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  setenv("HOME", "/home/u", 1);

  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(base::app_data_dir_path().value(), "/x/data/quorvel-app");

  // A relative or empty value is not a valid XDG location.
  for (const char* bad : {"relative/dir", ""}) {
    setenv("XDG_DATA_HOME", bad, 1);
    EXPECT_EQ(base::app_data_dir_path().value(), "/home/u/.local/share/quorvel-app") << bad;
  }

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(base::app_data_dir_path().has_value());
}

TEST(AppDataDir, ACreationFailureAnswersTheFileSystemsMessageAlone) {
  EnvGuard xdg("XDG_DATA_HOME");
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tv-paths-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  setenv("XDG_DATA_HOME", (file / "data").c_str(), 1);
  auto dir = base::ensure_app_data_dir();
  std::filesystem::remove(file);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(dir.error().kind, base::ErrorKind::Io);
}

// The data directory holds keys, tokens and conversations: it is made, or narrowed when an
// earlier version left it open, for the user alone; the folders above it keep their rights.
TEST(AppDataDir, IsTheUsersAlone) {
  namespace fs = std::filesystem;
  EnvGuard xdg("XDG_DATA_HOME");
  const fs::path base_dir = fs::temp_directory_path() / ("tv-paths-mode-" + std::to_string(::getpid()));
  fs::create_directories(base_dir);
  fs::permissions(base_dir, fs::perms(0755));
  setenv("XDG_DATA_HOME", base_dir.c_str(), 1);
  const fs::path app = base_dir / base::kAppIdentifier;
  for (const bool existed : {false, true}) {
    if (existed) fs::permissions(app, fs::perms(0755));
    auto dir = base::ensure_app_data_dir();
    ASSERT_TRUE(dir.has_value()) << existed;
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::mask, fs::perms(0700)) << existed;
  }
  EXPECT_EQ(fs::status(base_dir).permissions() & fs::perms::mask, fs::perms(0755));
  fs::remove_all(base_dir);
}

}  // namespace
