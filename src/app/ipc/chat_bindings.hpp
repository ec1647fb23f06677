// Registers the model chat stream commands (src/app/llm/chat_stream.hpp).
#pragma once

#include <chrono>
#include <optional>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"
#include "net/openai_stream.hpp"

namespace app::ipc {

struct ChatTimings {
  std::chrono::milliseconds upstream_silence = net::kStreamSilence;
  std::optional<std::chrono::milliseconds> peer_wait;  // tests shorten it
};

base::Status register_chat_commands(Dispatcher& dispatcher, const CommandServices& services,
                                    ChatTimings timings = {});

}  // namespace app::ipc
