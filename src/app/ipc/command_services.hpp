// What the command bodies of the application reach beyond their arguments: the application
// state, the data directory, the credential store and the page's events. Built once at start-up;
// everything it refers to outlives the dispatcher.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/state/app_state.hpp"
#include "app/vault/credential_store.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::ipc {

struct CommandServices {
  state::AppState& state;
  vault::CredentialStore& credentials;
  // The application data directory (created when missing), or its error text.
  std::function<base::Result<std::filesystem::path>()> data_dir = state::app_data_dir;
  // Sends an event to every page; callable from any thread.
  std::function<void(std::string_view name, const base::Json& payload)> emit;
};

}  // namespace app::ipc
