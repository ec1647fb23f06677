#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/background.hpp"

namespace base::runtime_detail {

// A handler that lets an exception escape ends only itself: the thread is logged and goes on.
void serve(boost::asio::io_context& io) {
  while (!run_job("runtime handler", [&io] { io.run(); })) {
  }
}

// An execution context whose pending work can be dropped before it is destroyed: the handlers
// and coroutine frames left go at once, as destruction would have them go; what is posted to it
// later never runs and goes with the context.
template <class Context>
class Droppable : public Context {
 public:
  using Context::Context;
  void drop_pending() { this->shutdown(); }
};

}  // namespace base::runtime_detail

namespace base {

namespace asio = boost::asio;

struct Runtime::Impl {
  // Declared first so it is destroyed last: handlers dropped by the worker pool
  // may still hold coroutines of the io_context.
  runtime_detail::Droppable<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::vector<std::thread> io_threads;
  runtime_detail::Droppable<asio::thread_pool> workers;
  std::mutex join_mutex;

  explicit Impl(const Options& options) : workers(std::max<std::size_t>(1, options.blocking_threads)) {
    const std::size_t count = std::max<std::size_t>(1, options.io_threads);
    io_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      io_threads.emplace_back(start_thread("runtime", [this] { runtime_detail::serve(io); }));
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return impl_->workers.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  spawn_detached(impl_->io, "runtime task", std::move(task));
}

void Runtime::stop() {
  // Both calls are safe from any thread; the work guard goes with the Impl.
  impl_->io.stop();
  impl_->workers.stop();
}

void Runtime::join() {
  std::lock_guard lock(impl_->join_mutex);
  for (std::thread& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  impl_->workers.join();
  // The work the stop abandoned goes now, while what it refers to is still there: the objects
  // declared after the runtime are destroyed before it, and a frame destroyed only with the
  // runtime would reach into them from its destructors. The pool's handlers first, since they may
  // hold coroutines of the io_context.
  impl_->workers.drop_pending();
  impl_->io.drop_pending();
}

}  // namespace base
