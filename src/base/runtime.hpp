// The asynchronous runtime: one io_context run by a small pool of threads (one by
// default), and a separate pool of workers for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace base {

class Runtime {
 public:
  struct Options {
    // One: the runtime waits on I/O and hands slow work to the blocking pool. A second
    // thread buys no throughput there, but every handler queued while one runs wakes
    // it, and each such hand-over costs a system call and a thread switch (a request
    // and its answer over the mesh took half as long again with two threads, and bulk
    // transfers ran at half the speed).
    std::size_t io_threads = 1;
    std::size_t blocking_threads = 4;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stop() and join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where coroutines and I/O run.
  boost::asio::any_io_executor executor() const;

  // Where blocking work runs (see run_blocking in async.hpp).
  boost::asio::any_io_executor blocking_executor() const;

  // Starts `task` on the runtime without waiting for it. An exception that escapes
  // it is logged; other tasks go on.
  void spawn(boost::asio::awaitable<void> task);

  // Asks both pools to end as soon as possible; unfinished coroutines are abandoned
  // (their frames are destroyed). Callable from any thread.
  void stop();

  // Waits for the threads of both pools, then destroys the work left (the handlers and the frames
  // of the coroutines the stop abandoned) on the calling thread; what is queued later never runs.
  // After stop() only. Not from a thread of this runtime.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
