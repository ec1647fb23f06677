// Desktop notifications on a private session bus (this program runs under dbus-run-session), to a
// stand-in notification server: the body is text, never markup the server would draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray/desktop/fake_desktop_bus.hpp"
#include "shell/notify_dbus.hpp"

namespace shell {
namespace {

using tray_desktop_test::FakeDesktopBus;

TEST(NotifyOnBus, TheBodyReachesAMarkupReadingServerEscaped) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  FakeDesktopBus desktop;
  const std::string body =
      R"(<b>领取</b> <a href="https://x.test/">奖励</a> & <img src="file:///etc/passwd"/>'")";
  struct Case {
    std::vector<std::string> capabilities;
    std::string received;
  };
  const Case cases[] = {
      {{"body", "body-markup", "sound"},
       "&lt;b&gt;领取&lt;/b&gt; &lt;a href=&quot;https://x.test/&quot;&gt;奖励&lt;/a&gt; &amp; "
       "&lt;img src=&quot;file:///etc/passwd&quot;/&gt;&apos;&quot;"},
      // A server that reads no markup shows the text as it is sent.
      {{"body", "sound"}, body},
  };
  for (const auto& c : cases) {
    desktop.set_capabilities(c.capabilities);
    const auto shown = send_desktop_notification({"TILVARON", "<i>Bob</i> & Ann", body, std::nullopt});
    ASSERT_TRUE(shown) << shown.error().message;
    const auto notes = desktop.notifications();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().body, c.received) << c.capabilities.size();
    EXPECT_EQ(notes.back().summary, "<i>Bob</i> & Ann") << "a summary is never read as markup";
  }
}

}  // namespace
}  // namespace shell
