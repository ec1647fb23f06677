// The queue lives in base (the HTTP client's streamed answers use it too).
#pragma once

#include "base/async_queue.hpp"

namespace mesh_client {

using base::make_queue;
using base::PushOutcome;
using base::QueueReceiver;
using base::QueueSender;

}  // namespace mesh_client
