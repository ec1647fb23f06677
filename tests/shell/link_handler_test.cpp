#include "shell/link_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace shell
