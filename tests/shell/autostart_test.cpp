#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace shell {
namespace {

TEST(Autostart, QuotesExecArguments) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"/usr/bin/tilvaron", "/usr/bin/tilvaron"},
      {"/opt/my app/tilvaron", "\"/opt/my app/tilvaron\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%", "\"/100%%\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(AutostartFiles, EnableWritesTheEntryAndDisableRemovesIt) {
  XdgAutostart autostart(root_ / "autostart", "/usr/bin/tilvaron");
  EXPECT_EQ(autostart.entry_path(), root_ / "autostart" / "quorvel-app.desktop");
  ASSERT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // absent: no error

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::ifstream in(autostart.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=/usr/bin/tilvaron --hidden\n"), std::string::npos) << text.str();
  EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\n"));
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "autostart")) {
    EXPECT_EQ(entry.path().filename(), "quorvel-app.desktop");  // no temporary file left
  }

  ASSERT_TRUE(autostart.enable());  // again: replaced, still one entry
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(Autostart, DefaultDirFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(default_autostart_dir(), std::filesystem::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_autostart_dir(), std::filesystem::path("/home/u/.config/autostart"));
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace shell
