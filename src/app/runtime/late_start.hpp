// Services the first view does not need, started once it has been drawn: each is one task on the
// runtime, begun by the window's first view (or, failing that, by a time limit or by the first
// command that needs it) and run once. Work that needs a service before its task has ended is
// held and handed on, in arrival order, when it has.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatcher.hpp"

namespace app::runtime {

class LateStart {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;

  LateStart(boost::asio::any_io_executor executor, Task task);
  LateStart(const LateStart&) = delete;
  LateStart& operator=(const LateStart&) = delete;

  // Starts the task on the runtime; only the first call does anything. Any thread.
  void begin();
  // Runs `work` now when the task has ended, else begins the task and runs `work` after it, after
  // the work held before it. Any thread.
  void after_start(std::function<void()> work);
  bool started() const;

 private:
  boost::asio::awaitable<void> run();

  const boost::asio::any_io_executor executor_;
  const Task task_;
  mutable std::mutex state_lock_;  // guards begun_, ended_ and held_
  bool begun_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> held_;
};

// Runs `work` once every one of `starts` has ended, on the thread that ends the last of them (or
// at once when all have ended already). A start not begun yet is begun.
void after_all_started(std::span<LateStart* const> starts, std::function<void()> work);

// Commands held until the first view is drawn: the first of `names` that arrives before that, and
// every command after it (the page may rely on its having run before them), are handed on in their
// order once the view is drawn. One of `names` is work the view does not need and that would slow
// its drawing (the vault's key derivation). Main thread.
class FirstViewHold {
 public:
  explicit FirstViewHold(std::vector<std::string_view> names);
  FirstViewHold(const FirstViewHold&) = delete;
  FirstViewHold& operator=(const FirstViewHold&) = delete;

  // True when the command `name` waits (it is the first of `names`, or came after it, and the view
  // is not drawn yet): the caller then hands its work to keep().
  bool holds(std::string_view name);
  void keep(std::function<void()> work);
  // The first view is drawn (or will not be): what was kept runs, in order; nothing waits after.
  void release();

 private:
  const std::vector<std::string_view> names_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<std::function<void()>> held_;
};

// The commands that need a late-started service.
struct LateCommands {
  LateStart& start;
  std::vector<std::string_view> names;
};

// The page's invoke in front of the dispatcher: a command that needs a late-started service goes to
// the dispatcher once that service has started, every other command at once. False for a name
// without a body, as the dispatcher answers.
bool invoke_after_late_start(ipc::Dispatcher& dispatcher, const std::vector<LateCommands>& late,
                             std::string_view name, std::string_view args_json, ipc::Responder respond);

}  // namespace app::runtime
