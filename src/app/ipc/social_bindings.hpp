// The commands of conversations, channels and groups: the channel commands, channel posts and
// their history, read markers, the presence word and presence queries, the group commands, and
// the making and reading of invite links.
#pragma once

#include <chrono>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

struct SocialServices {
  const CommandServices& services;
  // The limit of one channel call; tests shorten it.
  std::chrono::milliseconds channel_timeout{10000};
};

base::Status register_social_commands(Dispatcher& dispatcher, const SocialServices& social);

}  // namespace app::ipc
