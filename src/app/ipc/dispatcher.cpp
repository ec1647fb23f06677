#include "app/ipc/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/background.hpp"
#include "base/exception_text.hpp"
#include "base/json_release.hpp"
#include "base/log.hpp"
#include "base/memory_reserve.hpp"
#include "base/person_wait.hpp"
#include "shell/app_window.hpp"

namespace app::ipc {
namespace dispatcher_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::ipc"};

struct Entry {
  const CommandSpec* spec = nullptr;
  SyncBody sync;
  AsyncBody async;
  WaitFirst wait_first;  // synchronous commands only; may be empty
};

CommandResult failed_body(std::string_view command, const std::exception& e) {
  kLog.error("command body threw", {{"command", command}, {"what", e.what()}});
  return base::fail(base::exception_text(e));
}

// Answers the page. Memory that ran out in the command spent the reserve its unwinding used: with
// the failure answered it is set aside again, or after the next command when the memory cannot be
// had yet. An answer that memory ran out while it was made (a large value written for the page) is
// the cause in words instead. The value goes without allocating once answered: memory may still be
// short then, and the library's destructor allocates.
void answer(const Responder& respond, CommandResult outcome) {
  bool made = true;
  try {
    respond(outcome);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (outcome) base::release_json(*outcome);
  if (!made) respond(base::fail(std::string(base::kOutOfMemoryText)));
  base::rearm_memory_reserve();
}

void run_sync(const Entry& entry, const std::string& args_json, const Responder& respond) {
  auto args = extract_args(*entry.spec, args_json);
  if (!args) {
    respond(std::unexpected(args.error()));
    return;
  }
  std::optional<CommandResult> outcome;
  try {
    outcome.emplace(entry.sync(*args));
  } catch (const std::exception& e) {
    outcome.emplace(failed_body(entry.spec->name, e));
  }
  answer(respond, std::move(*outcome));
}

asio::awaitable<void> run_async(const Entry* entry, std::string args_json, Responder respond) {
  auto args = extract_args(*entry->spec, args_json);
  if (!args) {
    respond(std::unexpected(args.error()));
    co_return;
  }
  std::optional<CommandResult> outcome;
  try {
    CommandArgs taken = std::move(*args);
    outcome.emplace(co_await entry->async(std::move(taken)));
  } catch (const std::exception& e) {
    outcome.emplace(failed_body(entry->spec->name, e));
  }
  answer(respond, std::move(*outcome));
}

// The serial lane: one item at a time on the blocking workers, in the order pushed. An item that
// is about to wait for the person (base::about_to_wait_for_person) lets the lane go on without it
// on another worker, and finishes in its own time.
class Lane {
 public:
  explicit Lane(asio::any_io_executor workers) : workers_(std::move(workers)) {}

  void push(std::function<void()> item) {
    std::lock_guard held(queue_lock_);
    queue_.push_back(std::move(item));
    if (running_) return;
    running_ = true;
    go_on_locked();
  }

 private:
  // Under queue_lock_, with running_ set: a worker takes the lane's next items.
  void go_on_locked() {
    base::start_job(workers_, "ipc lane", [this] { drain(); });
  }

  void drain() {
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard held(queue_lock_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      bool let_go = false;
      {
        base::PersonWaitLetGo waits([this, &let_go] {
          let_go = true;
          std::lock_guard held(queue_lock_);
          if (queue_.empty()) {
            running_ = false;
          } else {
            go_on_locked();
          }
        });
        (void)base::run_job("ipc command", item);
      }
      if (let_go) return;  // the lane went on without this worker
    }
  }

  const asio::any_io_executor workers_;
  std::mutex queue_lock_;  // guards queue_ and running_
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // a worker drains the lane, or is about to
};

// The lane's turn of a synchronous command: its body now, or, when it waits first for work under
// way, its answer (or body, on a worker of its own) once that work ends.
void run_sync_turn(const Entry& entry, const asio::any_io_executor& workers, const std::string& args,
                   const Responder& respond) {
  if (entry.wait_first) {
    const Entry* waiting = &entry;
    const bool waits =
        entry.wait_first([waiting, workers, args, respond](std::optional<CommandResult> answer) {
          if (answer) {
            respond(*answer);
            return;
          }
          base::start_job(workers, "ipc command",
                          [waiting, args, respond] { run_sync(*waiting, args, respond); });
        });
    if (waits) return;
  }
  run_sync(entry, args, respond);
}

}  // namespace dispatcher_detail

namespace dd = dispatcher_detail;

void invoke_respond(const shell::IpcReply& reply, const CommandResult& outcome) {
  if (outcome) {
    reply.ok(*outcome);
  } else {
    reply.error(outcome.error().message);
  }
}

struct Dispatcher::Impl {
  Impl(boost::asio::any_io_executor runtime_executor, boost::asio::any_io_executor blocking)
      : runtime(std::move(runtime_executor)), workers(blocking), lane(std::move(blocking)) {}

  base::Status add(std::string_view name, CommandKind kind_wanted, SyncBody sync, AsyncBody async,
                   WaitFirst wait_first = {}) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr)
      return base::fail("no command named " + std::string(name), base::ErrorKind::NotFound);
    const bool wants_async = kind_wanted == CommandKind::Async;
    if ((spec->kind == CommandKind::Async) != wants_async)
      return base::fail("command " + std::string(name) + " is of another kind",
                        base::ErrorKind::InvalidInput);
    if (bodies.contains(spec->name))
      return base::fail("command " + std::string(name) + " has a body already",
                        base::ErrorKind::InvalidInput);
    bodies.emplace(spec->name, dd::Entry{spec, std::move(sync), std::move(async), std::move(wait_first)});
    return {};
  }

  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor workers;  // the lane's pool
  dd::Lane lane;
  // Keys view the table's names; entries never move once inserted.
  std::unordered_map<std::string_view, dd::Entry> bodies;
};

Dispatcher::Dispatcher(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking)
    : impl_(std::make_unique<Impl>(std::move(runtime), std::move(blocking))) {}

Dispatcher::~Dispatcher() = default;

base::Status Dispatcher::register_sync(std::string_view name, SyncBody body) {
  return impl_->add(name, CommandKind::Sync, std::move(body), {});
}

base::Status Dispatcher::register_sync(std::string_view name, SyncBody body, WaitFirst wait_first) {
  return impl_->add(name, CommandKind::Sync, std::move(body), {}, std::move(wait_first));
}

base::Status Dispatcher::register_async(std::string_view name, AsyncBody body) {
  return impl_->add(name, CommandKind::Async, {}, std::move(body));
}

bool Dispatcher::has_body(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec != nullptr && impl_->bodies.contains(spec->name);
}

bool Dispatcher::invoke(std::string_view name, std::string_view args_json, Responder respond) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  const auto it = impl_->bodies.find(spec->name);
  if (it == impl_->bodies.end()) return false;
  const dd::Entry* entry = &it->second;
  impl_->lane.push(
      [impl = impl_.get(), entry, args = std::string(args_json), respond = std::move(respond)]() mutable {
        if (entry->spec->kind == CommandKind::Async) {
          base::spawn_detached(impl->runtime, "ipc async command",
                               dd::run_async(entry, std::move(args), std::move(respond)));
        } else {
          dd::run_sync_turn(*entry, impl->workers, args, respond);
        }
      });
  return true;
}

}  // namespace app::ipc
