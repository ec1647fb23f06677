#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = std::string(v);
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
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

}  // namespace
