#include "app/agent_host/agent_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <system_error>
#include <thread>
#include <vector>

#include "base/background.hpp"

namespace app::agent_host {

namespace agent_runtime_detail {

constexpr base::Logger kLog{"quorvel_app_lib::agent_host"};

// A task that lets an exception escape ends only itself (logged); the thread goes on serving.
void run_thread(boost::asio::io_context& context) {
  while (!base::run_job("agent runtime task", [&context] { context.run(); })) {
  }
}

// An io_context whose pending work can be dropped before it is destroyed.
class DroppableContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  // Destroys the handlers and coroutines left, as destruction would; the context itself stays
  // for what still refers to it (what is posted to it later never runs).
  void drop_pending() { shutdown(); }
};

}  // namespace agent_runtime_detail

struct AgentRuntime::Impl {
  agent_runtime_detail::DroppableContext context{static_cast<int>(kAgentRuntimeThreads)};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;

  // The requests left are dropped here, while what they refer to on other runtimes (the queue
  // that carries a result back, a stream's channel, the blocking pool) is still there: the
  // process's other runtimes go before this one, and a request dropped only at destruction would
  // reach into runtimes already gone.
  void end() {
    work.reset();
    context.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    context.drop_pending();
  }
  ~Impl() { end(); }
};

AgentRuntime::AgentRuntime() = default;

AgentRuntime::~AgentRuntime() {
  stop();
  impl_.reset();
}

base::Result<boost::asio::any_io_executor> AgentRuntime::executor() {
  std::lock_guard lock(state_lock_);
  if (failure_) return base::fail(*failure_);
  if (stopped_) return base::fail(std::string(kAgentRuntimeFailedText) + "the runtime has stopped");
  if (!impl_) {
    auto made = std::make_unique<Impl>();
    try {
      for (std::size_t i = 0; i < kAgentRuntimeThreads; ++i) {
        made->threads.emplace_back(base::start_thread(
            "agent runtime", [context = &made->context] { agent_runtime_detail::run_thread(*context); }));
      }
    } catch (const std::system_error& e) {
      made->end();
      failure_ = base::Error(base::ErrorKind::Other, std::string(kAgentRuntimeFailedText) + e.what());
      return base::fail(*failure_);
    }
    impl_ = std::move(made);
  }
  return boost::asio::any_io_executor(impl_->context.get_executor());
}

void AgentRuntime::stop() {
  Impl* ending = nullptr;
  {
    std::lock_guard lock(state_lock_);
    stopped_ = true;
    ending = impl_.get();
  }
  // The context itself stays until destruction: what other runtimes' tasks still hold (a model
  // client of an application on the main runtime, say) may post to it after the stop.
  if (ending) ending->end();
}

}  // namespace app::agent_host
