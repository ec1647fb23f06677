// How full a session's context is. get_context_usage answers the workbench request and the agent
// tool of that name: the tokens used (the model's own count of the last finished turn, else the
// estimate), the usable window, the percentage and the estimate's breakdown. context_tokens gives the
// turn driver the number it compares with the compaction threshold: the model's count only while
// nothing was compacted or pruned after it, else the estimate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/core/compaction.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class SessionStore;

inline constexpr std::uint64_t kUnknownContextWindow = 1000000;
inline constexpr std::uint64_t kMinOutputReserve = 20000;

// The active model's limits; the window is 1 000 000 when unknown.
struct ModelLimits {
  std::uint64_t context_window = kUnknownContextWindow;
  std::optional<std::uint64_t> max_output_tokens;
  bool operator==(const ModelLimits&) const = default;
};

// The window minus the output reserve (the maximum output when known and above 20 000, else
// 20 000), or 0 when the window is not larger than the reserve.
std::uint64_t usable_context_window(std::uint64_t window, std::optional<std::uint64_t> max_output_tokens);

// round(1000 × used ÷ max(usable, 1)) ÷ 10, rounded half away from zero; may pass 100.
double context_usage_percent(std::uint64_t used, std::uint64_t usable);

// What the measurement reads; an empty member counts as no tools or unknown limits.
struct ContextUsageServices {
  std::shared_ptr<SessionStore> sessions;
  std::function<std::uint64_t()> tool_tokens;  // the `tool_defs` estimate of the agent core's tools
  std::function<ModelLimits()> model_limits;   // the active model's limits
};

// {"used","window","usable","pct","cached_input","breakdown"} for the stored session, or the
// store's error. Blocks on the store.
AppResult<base::Json> get_context_usage(const ContextUsageServices& services, std::string_view session_id);

// The tokens of a live event list as the compaction threshold sees them. Never fails.
std::uint64_t context_tokens(const ContextUsageServices& services, const std::vector<SessionEvent>& events);

}  // namespace agent::app
