// The tray's one-shot timers: a function that throws ends only itself.
#include "shell/tray_timer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "shell/main_thread.hpp"
#include "support/log_capture.hpp"

namespace shell {
namespace {

// The function's failure is logged with the timer's name, and the main loop runs on to what was
// queued after it, instead of the throw unwinding through the loop and ending the process.
TEST(TrayTimer, AFunctionThatThrowsIsLoggedAndTheLoopGoesOn) {
  test_support::LogCapture log;
  bool thrown = false;
  bool later = false;
  run_after(std::chrono::milliseconds(0), [&thrown] {
    thrown = true;
    throw std::runtime_error("the icon went away");
  });
  std::function<void()> after = [&] {
    if (!thrown) return run_after(std::chrono::milliseconds(0), after);
    later = true;
    quit_main_loop();
  };
  run_after(std::chrono::milliseconds(0), after);
  run_main_loop();
  EXPECT_TRUE(later);
  const std::string text = log.text();
  EXPECT_NE(text.find("job=\"tray timer\""), std::string::npos) << text;
  EXPECT_NE(text.find("what=\"the icon went away\""), std::string::npos) << text;
}

}  // namespace
}  // namespace shell
