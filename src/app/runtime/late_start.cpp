#include "app/runtime/late_start.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "base/background.hpp"
#include "base/log.hpp"

namespace app::runtime {
namespace late_start_detail {

constexpr base::Logger kLog{"quorvel_app_lib::runtime"};

}  // namespace late_start_detail

LateStart::LateStart(boost::asio::any_io_executor executor, Task task)
    : executor_(std::move(executor)), task_(std::move(task)) {}

void LateStart::begin() {
  {
    std::lock_guard held(state_lock_);
    if (begun_) return;
    begun_ = true;
  }
  base::spawn_detached(executor_, "late start", run());
}

void LateStart::after_start(std::function<void()> work) {
  {
    std::lock_guard held(state_lock_);
    if (!ended_) {
      held_.push_back(std::move(work));
      work = nullptr;
    }
  }
  if (work) {
    work();
    return;
  }
  begin();
}

bool LateStart::started() const {
  std::lock_guard held(state_lock_);
  return ended_;
}

boost::asio::awaitable<void> LateStart::run() {
  try {
    co_await task_();
  } catch (const std::exception& e) {
    late_start_detail::kLog.error(std::string("a service started after the first view failed: ") + e.what());
  }
  // What was held while the task ran goes on in arrival order; what arrives meanwhile queues
  // behind it until the queue is found empty.
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard held(state_lock_);
      if (held_.empty()) {
        ended_ = true;
        break;
      }
      work.swap(held_);
    }
    for (auto& one : work) one();
  }
}

void after_all_started(std::span<LateStart* const> starts, std::function<void()> work) {
  if (starts.empty()) {
    work();
    return;
  }
  struct Waiting {
    std::atomic<std::size_t> left;
    std::function<void()> work;
  };
  auto waiting = std::make_shared<Waiting>(starts.size(), std::move(work));
  for (LateStart* start : starts)
    start->after_start([waiting] {
      if (waiting->left.fetch_sub(1) == 1) waiting->work();
    });
}

FirstViewHold::FirstViewHold(std::vector<std::string_view> names) : names_(std::move(names)) {}

bool FirstViewHold::holds(std::string_view name) {
  if (!released_ && !holding_) holding_ = std::find(names_.begin(), names_.end(), name) != names_.end();
  return holding_ && !released_;
}

void FirstViewHold::keep(std::function<void()> work) { held_.push_back(std::move(work)); }

void FirstViewHold::release() {
  if (released_) return;
  released_ = true;
  for (auto& work : std::exchange(held_, {})) work();
}

bool invoke_after_late_start(ipc::Dispatcher& dispatcher, const std::vector<LateCommands>& late,
                             std::string_view name, std::string_view args_json, ipc::Responder respond) {
  for (const LateCommands& commands : late) {
    if (std::find(commands.names.begin(), commands.names.end(), name) == commands.names.end()) continue;
    if (commands.start.started() || !dispatcher.has_body(name)) break;
    commands.start.after_start([&dispatcher, name = std::string(name), args = std::string(args_json),
                                respond = std::move(respond)]() mutable {
      (void)dispatcher.invoke(name, args, std::move(respond));
    });
    return true;
  }
  return dispatcher.invoke(name, args_json, std::move(respond));
}

}  // namespace app::runtime
