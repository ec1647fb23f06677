// The end of a task started on the runtime, for one waiter: the task holds the mark until it ends.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_queue.hpp"

namespace agent::mcp {

struct TaskEndMark {
  base::QueueSender<char> sender;
};

struct TaskEnd {
  base::QueueReceiver<char> receiver;
};

inline std::pair<TaskEndMark, TaskEnd> make_task_end(boost::asio::any_io_executor executor) {
  auto [sender, receiver] = base::make_queue<char>(std::move(executor), 1);
  return {TaskEndMark{std::move(sender)}, TaskEnd{std::move(receiver)}};
}

// Waits until the task has ended, at most `limit` when one is given; true when it has ended.
boost::asio::awaitable<bool> wait_task_end(TaskEnd& end,
                                           std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace agent::mcp
