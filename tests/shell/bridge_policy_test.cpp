#include "shell/bridge_policy.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(BridgePolicy, OnlyTheAppOriginAndTheWorkbenchLoopbackOrigin) {
  struct Case {
    const char* uri;
    const char* loopback;
    bool allowed;
  };
  const Case cases[] = {
      {"quorvel://localhost/index.html", "", true},
      {"quorvel://localhost", "", true},
      {"quorvel://localhost.evil.com/", "", false},
      {"quorvel://evil/index.html", "", false},
      {"http://127.0.0.1:4100/app", "http://127.0.0.1:4100", true},
      {"http://127.0.0.1:4101/app", "http://127.0.0.1:4100", false},
      {"http://127.0.0.1:4100@evil.com/", "http://127.0.0.1:4100", false},
      {"http://127.0.0.1:4100/app", "", false},
      {"https://example.org/", "", false},
      {"about:blank", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_allowed_for(c.uri, c.loopback), c.allowed) << c.uri;
}

TEST(BridgePolicy, WindowControlsOnlyForMain) {
  for (const char* cmd : {"minimize", "toggle_maximize", "unmaximize", "close", "start_dragging",
                          "start_resize_dragging", "is_maximized", "present"}) {
    EXPECT_TRUE(window_command_allowed("main", cmd)) << cmd;
    EXPECT_FALSE(window_command_allowed("other", cmd)) << cmd;
  }
  for (const char* cmd : {"show", "hide", "set_focus", "set_decorations", "set_title", "maximize", ""}) {
    EXPECT_FALSE(window_command_allowed("main", cmd)) << cmd;
  }
}

TEST(BridgePolicy, AudioCaptureOnlyForTheAppPageAndOnlyTheMicrophone) {
  struct Case {
    const char* uri;
    bool audio, video, display;
    bool allowed;
  };
  const Case cases[] = {
      {"quorvel://localhost/index.html", true, false, false, true},
      {"quorvel://localhost/index.html", true, true, false, false},
      {"quorvel://localhost/index.html", false, true, false, false},
      {"quorvel://localhost/index.html", false, false, true, false},
      {"quorvel://localhost/index.html", false, false, false, false},
      {"quorvel://localhost.evil.com/", true, false, false, false},
      {"http://127.0.0.1:4100/app", true, false, false, false},
      {"https://example.org/", true, false, false, false},
      {"", true, false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio_capture_allowed(c.uri, c.audio, c.video, c.display), c.allowed)
        << c.uri << " audio " << c.audio << " video " << c.video << " display " << c.display;
}

}  // namespace
}  // namespace shell
