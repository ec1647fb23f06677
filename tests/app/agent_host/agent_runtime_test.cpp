// The agent host's runtime: made once on first use, requests carried across and run to their end
// even when nobody waits any more, failures of the task as errors, and what a stop leaves dropped.
#include "app/agent_host/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <thread>

#include "base/async.hpp"
#include "base/exception_text.hpp"
#include "base/runtime.hpp"
#include "base/wake_signal.hpp"

namespace {

namespace asio = boost::asio;
namespace ah = app::agent_host;

template <class T>
T run_on(base::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

asio::awaitable<int> throwing() {
  throw std::runtime_error("boom");
  co_return 0;
}

asio::awaitable<int> out_of_memory() {
  throw std::bad_alloc();
  co_return 0;
}

TEST(AgentRuntime, MadeOnceAndRunsRequestsOnItsOwnThreads) {
  base::Runtime main{base::Runtime::Options{1, 1}};
  ah::AgentRuntime runtime;
  const auto first = runtime.executor();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, runtime.executor().value());
  const std::thread::id main_thread = run_on(main, where());
  const base::Result<std::thread::id> there =
      run_on(main, ah::run_on_agent_runtime<std::thread::id>(runtime, [] { return where(); }));
  ASSERT_TRUE(there);
  EXPECT_NE(*there, main_thread);
  EXPECT_NE(*there, std::this_thread::get_id());

  const base::Result<int> failed =
      run_on(main, ah::run_on_agent_runtime<int>(runtime, [] { return throwing(); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "boom");
  // Memory running out reads as the cause the dispatcher answers, not the library's name for it.
  const base::Result<int> short_of_memory =
      run_on(main, ah::run_on_agent_runtime<int>(runtime, [] { return out_of_memory(); }));
  ASSERT_FALSE(short_of_memory);
  EXPECT_EQ(short_of_memory.error().message, base::kOutOfMemoryText);

  runtime.stop();
  EXPECT_FALSE(runtime.executor());
  const base::Result<int> late =
      run_on(main, ah::run_on_agent_runtime<int>(runtime, [] { return throwing(); }));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message.starts_with("build zel net runtime: ")) << late.error().message;
}

asio::awaitable<int> held_request(base::WakeSignal* release, std::promise<void>* started,
                                  std::promise<int>* ended) {
  started->set_value();
  co_await release->wait();
  ended->set_value(7);
  co_return 7;
}

TEST(AgentRuntime, ARequestRunsToItsEndWhenTheCallerStopsWaiting) {
  base::Runtime main{base::Runtime::Options{1, 1}};
  ah::AgentRuntime runtime;
  base::WakeSignal release(runtime.executor().value());
  std::promise<void> started;
  std::promise<int> ended;
  auto waited =
      run_on(main, base::with_timeout(ah::run_on_agent_runtime<int>(
                                          runtime, [&] { return held_request(&release, &started, &ended); }),
                                      std::chrono::milliseconds(1)));
  started.get_future().wait();
  EXPECT_FALSE(waited);  // the caller gave up (or never waited long enough)
  release.notify();
  EXPECT_EQ(ended.get_future().get(), 7);
  runtime.stop();
}

asio::awaitable<int> waits_forever(std::promise<void>* started, std::shared_ptr<int> held) {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  started->set_value();
  co_await never.async_wait(asio::use_awaitable);
  co_return *held;
}

// A request the stop leaves unfinished goes with the stop, while its caller's runtime still runs:
// dropped only when the agent runtime is destroyed, after the process's other runtimes, it would
// reach into the runtime its answer's queue belongs to when that one is gone already.
TEST(AgentRuntime, StopDropsTheRequestsLeftAndTheirCallersHearSo) {
  base::Runtime main{base::Runtime::Options{1, 1}};
  ah::AgentRuntime runtime;
  std::promise<void> started;
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  auto answer = asio::co_spawn(
      main.executor(),
      ah::run_on_agent_runtime<int>(
          runtime, [&started, held = std::move(held)] { return waits_forever(&started, held); }),
      asio::use_future);
  started.get_future().wait();
  runtime.stop();
  ASSERT_TRUE(watch.expired());  // the request's coroutine, and what it held, went with the stop
  const base::Result<int> dropped = answer.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, ah::kRequestDroppedText);
}

}  // namespace
