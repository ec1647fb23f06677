#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace shell {
namespace {

TEST(MainThread, PostRunsInOrderOnTheLoopAndCallAnswers) {
  std::vector<int> order;
  std::thread::id ran_on;
  int answer = 0;
  std::thread worker([&] {
    EXPECT_FALSE(on_main_thread());
    for (int i = 0; i < 100; ++i) post([&order, i] { order.push_back(i); });
    answer = call([&] {
      ran_on = std::this_thread::get_id();
      return static_cast<int>(order.size());
    });
    quit_main_loop();
  });
  run_main_loop();
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(answer, 100);  // the call ran after everything posted before it
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// At the end of the process the main loop has stopped while the runtime is joined; a command body
// that still calls into the main thread then gets its answer instead of holding the exit for ever.
TEST(MainThread, AfterTheLoopTheMainThreadServesCallsUntilTheWorkEnds) {
  std::thread quitter([] { quit_main_loop(); });
  run_main_loop();  // returns once quit
  quitter.join();
  int answer = 0;
  serve_main_thread_while([&answer] { answer = call([] { return on_main_thread() ? 42 : -1; }); });
  EXPECT_EQ(answer, 42);
}

// A function posted to the main thread that throws ends only itself: it is logged, and what was
// posted after it still runs on the loop.
TEST(MainThread, APostedFunctionThatThrowsIsLoggedAndTheLoopGoesOn) {
  struct Case {
    const char* what;
    void (*fail)();
    const char* expected;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("the window went away"); },
       "what=\"the window went away\""},
      {"an int", [] { throw 7; }, "background job ended by an exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture log;
    bool later = false;
    post(c.fail);
    post([&later] {
      later = true;
      quit_main_loop();
    });
    run_main_loop();
    EXPECT_TRUE(later);
    const std::string text = log.text();
    EXPECT_NE(text.find("job=\"main thread task\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(MainThread, CallOnTheMainThreadRunsAtOnce) {
  bind_main_thread();
  EXPECT_TRUE(on_main_thread());
  EXPECT_EQ(call([] { return 7; }), 7);
}

}  // namespace
}  // namespace shell
