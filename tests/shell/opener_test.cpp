/*
 * Checks which links count as openable and how an accepted one is passed on. One test puts strings
 * through is_openable_link alone, one gives XdgLinkOpener a launcher that only records, so nothing
 * is started, and one calls launch_detached itself with a program name expected not to exist.
 */
#include "shell/opener.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Opener, AcceptsOnlyHttpAndHttpsLinks) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c#d", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.org", true},
      {"https://user@host/x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"https:example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"-https://x", false},
      {"https://exa mple.org", false},
      {"https://example.org/\n--x", false},
      {"", false},
      {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.ok) << c.url;
}

TEST(Opener, PassesTheLinkAsOneArgumentAndRefusesOthers) {
  std::vector<std::vector<std::string>> launched;
  XdgLinkOpener opener([&](std::vector<std::string> argv) -> base::Status {
    launched.push_back(std::move(argv));
    return {};
  });
  const std::string link = "https://example.org/a b;$(rm -rf ~)";  // space: refused
  EXPECT_FALSE(opener.open_link(link));
  // Shell characters without a space are accepted and must arrive unaltered inside a single argv
  // element.
  const std::string odd = "https://example.org/;$(touch%20x)&y='z'";
  ASSERT_TRUE(opener.open_link(odd));
  auto refused = opener.open_link("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::InvalidInput);
  // Three calls, one launch: both refused links were stopped before the launcher was called.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", odd}));
}

TEST(Opener, LauncherReportsAMissingProgram) {
  // A missing program has to show in the returned status, not only later in the detached process.
  auto status = launch_detached({"tv-no-such-program-xyz"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, base::ErrorKind::NotFound);
}

}  // namespace
}  // namespace shell
