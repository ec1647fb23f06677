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

}  // namespace
