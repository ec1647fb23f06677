// What a running gateway last said of itself in its state file (gateway.state in its run
// directory): that it serves, once its model is registered with the home node, or why not yet.
// The page shows a model as running only when it serves, and the reason, in the user's language,
// while it does not.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace app::llm {

struct GatewayState {
  bool serving = false;
  std::string error;           // why it cannot serve, in the gateway's words (the page says it in the
                               // user's language); empty while there is none (yet)
  std::string upstream_error;  // the last failed upstream call's cause, in the upstream's or the
                               // HTTP client's words; empty since a call succeeded, or before any
};

// The state of the gateway of `local_id`; not serving and no error while the file is missing or
// unreadable (a gateway that has just started).
GatewayState read_gateway_state(const std::filesystem::path& models_dir, std::string_view local_id);

}  // namespace app::llm
