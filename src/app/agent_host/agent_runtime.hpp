// The agent host's own runtime: one io_context run by two threads, where the agent application's
// requests, the tasks they spawn, their timers and sockets run, apart from the main runtime that
// runs the window's commands and the HTTP handlers. Made on the first request and stopped when the
// process quits; a failure to make it is kept, and every later request fails with it.
//
// run_on_agent_runtime carries one request across: the caller hands over a body that owns its
// inputs (texts, lists, a shared application), the body's coroutine runs on the agent runtime to its
// end even when the caller stops waiting, and its result comes back to the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async_queue.hpp"
#include "base/background.hpp"
#include "base/exception_text.hpp"
#include "base/result.hpp"

namespace app::agent_host {

inline constexpr std::size_t kAgentRuntimeThreads = 2;
// The prefix of the error that a failed creation gives every request.
inline constexpr const char* kAgentRuntimeFailedText = "build zel net runtime: ";
// A request whose coroutine was dropped unfinished (the runtime stopped under it).
inline constexpr const char* kRequestDroppedText = "task was cancelled";

class AgentRuntime {
 public:
  AgentRuntime();
  ~AgentRuntime();  // stop(), then the requests left are dropped
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // The runtime's executor, made with its threads on the first call; the creation's failure, on
  // this and every later call. After stop() it fails too.
  base::Result<boost::asio::any_io_executor> executor();

  // Ends the threads and waits for them, then drops the unfinished requests (their callers get
  // kRequestDroppedText); the context stays until destruction. Not from a thread of this runtime.
  // Idempotent: a later call drops what was posted to the context since.
  void stop();

 private:
  struct Impl;
  std::mutex state_lock_;  // guards impl_, failure_, stopped_
  std::unique_ptr<Impl> impl_;
  std::optional<base::Error> failure_;
  bool stopped_ = false;
};

namespace agent_runtime_detail {

// The request's frame owns the body and with it every input the body captured; the body's
// coroutine may refer to them until it ends.
template <class T>
boost::asio::awaitable<void> drive(std::move_only_function<boost::asio::awaitable<T>()> body,
                                   base::QueueSender<base::Result<T>> done) {
  std::optional<base::Result<T>> outcome;
  try {
    outcome.emplace(co_await body());
  } catch (const std::exception& e) {
    outcome.emplace(base::fail(base::exception_text(e)));
  } catch (...) {
    outcome.emplace(base::fail("unknown failure"));
  }
  done.push(std::move(*outcome));
}

}  // namespace agent_runtime_detail

// Runs `body()` on the agent runtime and answers its value; an error is the failure of the task
// itself (the runtime could not be made, the body threw, or its coroutine was dropped), never one
// of the request's own results. Once started the request runs to its end, whether or not the
// caller still waits.
template <class T>
boost::asio::awaitable<base::Result<T>> run_on_agent_runtime(
    AgentRuntime& runtime, std::move_only_function<boost::asio::awaitable<T>()> body) {
  auto target = runtime.executor();
  if (!target) co_return base::fail(std::move(target.error()));
  auto home = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = base::make_queue<base::Result<T>>(home);
  base::spawn_detached(*target, "agent runtime request",
                       agent_runtime_detail::drive<T>(std::move(body), std::move(sender)));
  std::optional<base::Result<T>> outcome = co_await receiver.next();
  if (!outcome) co_return base::fail(kRequestDroppedText);
  co_return std::move(*outcome);
}

}  // namespace app::agent_host
