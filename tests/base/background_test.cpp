// Background jobs and threads started through base's helper: what leaves one is logged with its
// name, the pool, runtime or process goes on, and a thread someone joins hands its failure to them.
#include "base/background.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/log_writer.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"

namespace base::background_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls the capture (flushing it) until `part` shows; false after a minute.
bool logged(test_support::LogCapture& log, const std::string& part) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (log.text().find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

[[noreturn]] void fail_with_text() { throw std::runtime_error("the disk went away"); }
[[noreturn]] void fail_out_of_memory() { throw std::bad_alloc(); }

asio::awaitable<void> failing_coroutine(void (*fail)()) {
  fail();
  co_return;
}

// Answers once every job queued on `executor` before it has run.
void drain(const asio::any_io_executor& executor) {
  std::promise<void> done;
  asio::post(executor, [&done] { done.set_value(); });
  done.get_future().wait();
}

TEST(BackgroundJobs, WhatLeavesAJobIsLoggedWithItsNameAndWhatRanItGoesOn) {
  struct Case {
    const char* way;
    void (*fail)();
    const char* expected;
  };
  const Case cases[] = {
      {"a job posted to the pool", fail_with_text, "what=\"the disk went away\""},
      {"a job posted to the pool", fail_out_of_memory, "background job ended: out of memory"},
      {"a detached coroutine", fail_with_text, "what=\"the disk went away\""},
      {"a detached coroutine", fail_out_of_memory, "background job ended: out of memory"},
      {"a thread", fail_with_text, "what=\"the disk went away\""},
      {"a thread", fail_out_of_memory, "background job ended: out of memory"},
  };
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way) + ", " + c.expected);
    test_support::LogCapture log;
    const std::string way = c.way;
    if (way == "a job posted to the pool") {
      start_job(runtime.blocking_executor(), "failing job", c.fail);
      // The pool's one worker runs the next job.
      drain(runtime.blocking_executor());
    } else if (way == "a detached coroutine") {
      spawn_detached(runtime.executor(), "failing job", failing_coroutine(c.fail));
      drain(runtime.executor());
    } else {
      std::thread thread = start_thread("failing job", c.fail);
      thread.join();
    }
    EXPECT_TRUE(logged(log, "job=\"failing job\"")) << log.text();
    EXPECT_TRUE(logged(log, c.expected)) << log.text();
  }
}

TEST(BackgroundJobs, AHandlerThatThrowsOnTheRuntimeEndsOnlyItself) {
  test_support::LogCapture log;
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  // Past the helper, as a completion handed back would be.
  asio::post(runtime.executor(), [] { throw std::runtime_error("a handler failed"); });
  drain(runtime.executor());
  EXPECT_TRUE(logged(log, "job=\"runtime handler\"")) << log.text();
}

TEST(BackgroundJobs, AThreadSomeoneJoinsHandsItsFailureToThem) {
  test_support::LogCapture log;
  std::exception_ptr failure;
  std::thread thread = start_waited_thread("probe", failure, fail_with_text);
  thread.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  EXPECT_EQ(log.text().find("job=probe"), std::string::npos) << log.text();
}

TEST(LogUnallocated, AnEventQueuedWithoutAllocatingIsWrittenItsTextsCutAtWholeCharacters) {
  test_support::LogCapture log;
  std::string value;
  for (int i = 0; i < 200; ++i) value += "字";  // 600 bytes, past the slot's 256
  log_write_unallocated(LogLevel::Error, "quorvel_app_lib::base::jobs", "ran out", "job", value);
  ASSERT_TRUE(logged(log, "ran out")) << log.text();
  std::string kept;
  for (int i = 0; i < 85; ++i) kept += "字";
  const std::string text = log.text();
  EXPECT_NE(text.find("job=" + kept + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace base::background_test
