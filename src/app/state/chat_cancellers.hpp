// The cancel signals of the running model chat streams, by stream id: at most one per id. A
// stream's task holds the receiving end and ends its stream when the signal is sent or its sender
// is dropped, so replacing or removing an entry ends the stream that owned it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/async_queue.hpp"

namespace app::state {

using ChatCancelSender = base::QueueSender<bool>;
using ChatCancelReceiver = base::QueueReceiver<bool>;

struct ChatCancellers {
  // Held for one insertion or removal at a time, never across a wait.
  std::mutex lock;
  std::map<std::string, ChatCancelSender> senders;
};

}  // namespace app::state
