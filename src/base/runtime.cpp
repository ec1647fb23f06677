#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace base::runtime_detail {

constexpr Logger kLog{"quorvel_app_lib::base::runtime"};

void log_escaped_exception(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    kLog.error("task ended by an exception", {{"what", e.what()}});
  } catch (...) {
    kLog.error("task ended by an exception of unknown type");
  }
}

}  // namespace base::runtime_detail

namespace base {

namespace asio = boost::asio;

struct Runtime::Impl {
  // Declared first so it is destroyed last: handlers dropped by the worker pool
  // may still hold coroutines of the io_context.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::vector<std::thread> io_threads;
  asio::thread_pool workers;
  std::mutex join_mutex;

  explicit Impl(const Options& options) : workers(std::max<std::size_t>(1, options.blocking_threads)) {
    const std::size_t count = std::max<std::size_t>(1, options.io_threads);
    io_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) io_threads.emplace_back([this] { io.run(); });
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
  asio::co_spawn(impl_->io, std::move(task), runtime_detail::log_escaped_exception);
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
}

}  // namespace base
