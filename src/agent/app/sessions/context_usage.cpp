/*
 * Measures a conversation by two figures: an estimate over its events, and the input count the
 * model reported for its last counted turn. The count is taken only when its seq lies after the
 * last compaction or pruning; otherwise the estimate stands. Both entry points follow this rule,
 * one for a session loaded from the store, the other for an event list the caller already has.
 */
#include "agent/app/sessions/context_usage.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "agent/app/sessions/session_store.hpp"

namespace agent::app::context_usage_detail {

// The estimate of the conversation as the next request would carry it with the agent core's tools:
// the messages rendered alone, the tools' share counted by the registry.
ContextBreakdown estimate_with_tools(const ContextUsageServices& services, const Conversation& conversation) {
  ContextBreakdown b = estimate_conversation_context(conversation, {});
  b.tool_defs = services.tool_tokens ? services.tool_tokens() : 0;
  // The estimate above was made without tools, so their share has to be added to the total as
  // well, or the parts would no longer match it.
  b.total += b.tool_defs;
  return b;
}

base::Json breakdown_json(const ContextBreakdown& b) {
  base::Json out = base::Json::object();
  out["messages"] = b.messages;
  out["tool_results"] = b.tool_results;
  out["tool_defs"] = b.tool_defs;
  out["system"] = b.system;
  out["other"] = b.other;
  out["total"] = b.total;
  return out;
}

}  // namespace agent::app::context_usage_detail

namespace agent::app {

namespace cud = context_usage_detail;

std::uint64_t usable_context_window(std::uint64_t window, std::optional<std::uint64_t> max_output_tokens) {
  const std::uint64_t reserve =
      max_output_tokens && *max_output_tokens > kMinOutputReserve ? *max_output_tokens : kMinOutputReserve;
  // The comparison guards an unsigned subtraction that would otherwise wrap. A window of 200000
  // with a maximum output of 32000 leaves 168000; with a maximum of 8000 the reserve stays at
  // 20000 and leaves 180000.
  return window > reserve ? window - reserve : 0;
}

double context_usage_percent(std::uint64_t used, std::uint64_t usable) {
  const double ratio = static_cast<double>(used) / static_cast<double>(std::max<std::uint64_t>(usable, 1));
  // Rounding at a thousandth of the ratio keeps one decimal: 45000 of 168000 gives 267.86, rounded
  // to 268, returned as 26.8.
  return std::round(1000.0 * ratio) / 10.0;
}

AppResult<base::Json> get_context_usage(const ContextUsageServices& services, std::string_view session_id) {
  if (!services.sessions) return std::unexpected(AppError{AppErrorKind::Agent, "会话存储未装配"});
  auto loaded = services.sessions->load_session(session_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Conversation conversation{loaded->id};
  conversation.log = std::move(loaded->log);
  conversation.system = std::move(loaded->system);
  const ContextBreakdown breakdown = cud::estimate_with_tools(services, conversation);

  const ModelLimits limits = services.model_limits ? services.model_limits() : ModelLimits{};
  const std::uint64_t usable = usable_context_window(limits.context_window, limits.max_output_tokens);
  std::uint64_t used = breakdown.total;
  base::Json cached = nullptr;
  // A compaction or pruning after the last counted turn shrank the context: the count is stale,
  // the estimate of what is left is the figure.
  const auto counted = last_counted_turn(conversation.log.events);
  if (counted && counted->seq > context_shrunk_at(conversation.log.events)) {
    // Only `used` and `cached` take the model's figures. The breakdown remains the estimate, so
    // its total can differ from `used`.
    used = counted->usage.input;
    if (counted->usage.cached_input) cached = *counted->usage.cached_input;
  }

  base::Json out = base::Json::object();
  out["used"] = used;
  out["window"] = limits.context_window;
  out["usable"] = usable;
  out["pct"] = context_usage_percent(used, usable);
  out["cached_input"] = std::move(cached);
  out["breakdown"] = cud::breakdown_json(breakdown);
  return out;
}

std::uint64_t context_tokens(const ContextUsageServices& services, const std::vector<SessionEvent>& events) {
  const auto counted = last_counted_turn(events);
  if (counted && counted->seq > context_shrunk_at(events)) return counted->usage.input;
  // Only the events are filled in; the system part that get_context_usage takes from the store is
  // not set for this estimate.
  Conversation conversation{std::string()};
  conversation.log.events = events;
  return cud::estimate_with_tools(services, conversation).total;
}

}  // namespace agent::app
