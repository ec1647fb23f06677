// open_https's link rule and its hand-off to a stub xdg-open found on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/ipc/shell_bindings.hpp"
#include "app/registry/registry_settings.hpp"
#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

namespace open_link_test {

// A file that cannot be opened reads as an empty string, so a stub that never ran shows up as a
// failed comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenHttps, AcceptsHttpsAndTheNewsSitesPlainLinksOnly) {
  const auto news = app::registry::news_link_prefixes();
  // The closing slash ends the host name, so a longer host that begins with the same text does not
  // match. The table's last case drops the slash and is refused.
  ASSERT_TRUE(news[0].starts_with("http://") && news[0].ends_with("/"));
  ASSERT_TRUE(news[1].starts_with("http://") && news[1].ends_with("/"));
  const std::pair<std::string, bool> cases[] = {
      {" https://example.com/a?b=1&c=2|d ", true},
      {news[0] + "story?id=1&x=2", true},
      {news[1] + "story", true},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"https://exa mple.com", false},
      {news[0].substr(0, news[0].size() - 1), false},
  };
  for (const auto& [url, ok] : cases) {
    auto link = app::ipc::https_link_for_browser(url);
    EXPECT_EQ(link.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(link.error().message, "这个地址不能打开") << url;
    }
  }
}

TEST(OpenHttps, HandsTheWholeLinkToXdgOpenAndReportsItsRefusal) {
  test_support::TempDir dir;
  const auto stub = dir.path() / "xdg-open";
  const auto seen = dir.path() / "argv";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(stub);
    // The stub records its argument count, then one argument per line, and exits with the number
    // found in the file "code". A link split at "&" or "|" would change the count or the text.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << seen.string() << "'\nexit \"$(cat '"
           << (dir.path() / "code").string() << "')\"\n";
  }
  ::chmod(stub.c_str(), 0755);
  // Copied into a string because setenv may invalidate getenv's pointer. The old path stays behind
  // the stub's directory, since the script needs cat.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  shell::XdgLinkOpener opener;
  const std::string link = "https://example.com/q?a=1&b=2|c";
  std::ofstream(dir.path() / "code") << "0";
  ASSERT_TRUE(opener.open_link(link));
  EXPECT_EQ(read_file(seen), "1\n" + link + "\n");
  std::ofstream(dir.path() / "code") << "1";
  // The stub now exits with 1, and open_link turns that exit status into an error.
  auto refused = opener.open_link(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "系统没有打开这个链接");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace open_link_test
