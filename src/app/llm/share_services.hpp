// What the served-model code reaches beyond its arguments: the application state (vault key,
// gateway registry, reconnect context), the data directory, the page's events, where the
// gateway executable is looked for, and the supervision's durations.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "app/llm/gateway_binary.hpp"
#include "app/llm/model_dir.hpp"
#include "app/state/app_state.hpp"
#include "base/json_fwd.hpp"

namespace app::llm {

inline constexpr std::string_view kCoreEventChannel = "core://event";

struct GatewayTimings {
  // After a start: a gateway that has ended by then failed to start.
  std::chrono::milliseconds early_exit_check{400};
  // A stop's SIGTERM is followed by SIGKILL after this.
  std::chrono::milliseconds stop_grace{5000};
};

struct ShareServices {
  state::AppState& state;
  DataDirFn data_dir = state::app_data_dir;
  // Sends an event to the page; callable from any thread.
  std::function<void(std::string_view channel, const base::Json& payload)> emit;
  GatewaySearch gateway_search = default_gateway_search();
  GatewayTimings timings{};

  void emit_core(const base::Json& payload) const {
    if (emit) emit(kCoreEventChannel, payload);
  }
};

}  // namespace app::llm
