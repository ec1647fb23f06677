// Background jobs and threads start here, so that nothing a job throws ends the process.
//
//   base::start_job(runtime.blocking_executor(), "attachment sweep", [store] { sweep(*store); });
//   base::spawn_detached(executor, "mesh reader", mesh_reader(std::move(shares)));
//   thread_ = base::start_thread("geometry writer", [this] { run(); });
//
// What leaves a job is caught and logged with the job's name, an error (a coroutine ended by its
// own cancellation, at debug level), and the process goes on; running out of memory is logged
// without allocating. A job whose outcome someone waits for hands its failure to them itself (a
// promise, a completion handler, a result it sets): what reaches these helpers is what nobody would
// otherwise have heard of.
//
// Outside this header no code under src/ posts or defers work to an executor, constructs a thread
// or spawns a coroutine detached by itself, and a callback of GLib's main loop runs its work
// through run_job (scripts/check-background-jobs.py). A post that hands a
// completion back to the operation its waiter awaits is no job: it carries the marker comment
// `// completion:` on its line or the line above.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// A job's name: a literal, which lives as long as the process and costs nothing to keep.
struct JobName {
  template <std::size_t N>
  consteval JobName(const char (&literal)[N]) : text(literal, N - 1) {}  // NOLINT: implicit by design
  std::string_view text;
};

// Logs what ended the job `name`; never throws, and allocates nothing for running out of memory.
void log_job_failure(JobName name, std::exception_ptr failure) noexcept;
void log_job_failure(JobName name, const std::exception& failure) noexcept;
void log_job_out_of_memory(JobName name) noexcept;

// Runs `fn` as the job `name`: what leaves it is logged. True when it returned.
template <class F>
bool run_job(JobName name, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::bad_alloc&) {
    log_job_out_of_memory(name);
  } catch (const std::exception& e) {
    log_job_failure(name, e);
  } catch (...) {
    log_job_failure(name, std::current_exception());
  }
  return false;
}

namespace background_detail {

template <class F>
struct Job {
  JobName name;
  F fn;
  void operator()() { run_job(name, fn); }
};

// The end of a detached coroutine: its exception, if any, logged with its name.
struct JobEnd {
  JobName name;
  template <class... Values>
  void operator()(std::exception_ptr failure, Values&&...) const noexcept {
    if (failure) log_job_failure(name, std::move(failure));
  }
};

template <class F>
struct WaitedJob {
  std::exception_ptr* failure;
  F fn;
  void operator()() {
    try {
      fn();
    } catch (...) {
      *failure = std::current_exception();
    }
  }
};

// The same, holding what the coroutine's cancellation slot belongs to until the coroutine ends.
struct KeepingJobEnd {
  JobEnd end;
  std::shared_ptr<const void> keep;
  template <class... Values>
  void operator()(std::exception_ptr failure, Values&&... values) const noexcept {
    end(std::move(failure), std::forward<Values>(values)...);
  }
};

}  // namespace background_detail

// Queues `fn` on `target` (an executor, a strand or an execution context) as the job `name`.
template <class Target, class F>
void start_job(Target&& target, JobName name, F&& fn) {
  boost::asio::post(std::forward<Target>(target),
                    background_detail::Job<std::decay_t<F>>{name, std::forward<F>(fn)});
}

// The same, queued as asio::defer does: after the handler now running, on its thread.
template <class Target, class F>
void defer_job(Target&& target, JobName name, F&& fn) {
  boost::asio::defer(std::forward<Target>(target),
                     background_detail::Job<std::decay_t<F>>{name, std::forward<F>(fn)});
}

// Starts the coroutine `task` (an awaitable, or a function that makes one) on `target` without
// waiting for it.
template <class Target, class Task>
void spawn_detached(Target&& target, JobName name, Task&& task) {
  boost::asio::co_spawn(std::forward<Target>(target), std::forward<Task>(task),
                        background_detail::JobEnd{name});
}

// The same, ended by `slot`'s cancellation.
template <class Target, class Task>
void spawn_detached(Target&& target, JobName name, Task&& task, boost::asio::cancellation_slot slot) {
  boost::asio::co_spawn(std::forward<Target>(target), std::forward<Task>(task),
                        boost::asio::bind_cancellation_slot(slot, background_detail::JobEnd{name}));
}

// The same, keeping `keep` (the signal that `slot` belongs to) until the coroutine has ended.
template <class Target, class Task>
void spawn_detached(Target&& target, JobName name, Task&& task, boost::asio::cancellation_slot slot,
                    std::shared_ptr<const void> keep) {
  boost::asio::co_spawn(
      std::forward<Target>(target), std::forward<Task>(task),
      boost::asio::bind_cancellation_slot(slot, background_detail::KeepingJobEnd{{name}, std::move(keep)}));
}

// A thread that runs `fn` as the job `name`.
template <class F>
std::thread start_thread(JobName name, F&& fn) {
  return std::thread(background_detail::Job<std::decay_t<F>>{name, std::forward<F>(fn)});
}

// A thread whose end someone waits for (joins): what leaves `fn` is stored in `failure` (which
// outlives the thread) for the one who joins it to hand on.
template <class F>
std::thread start_waited_thread(JobName name, std::exception_ptr& failure, F&& fn) {
  return start_thread(name, background_detail::WaitedJob<std::decay_t<F>>{&failure, std::forward<F>(fn)});
}

}  // namespace base
