#include "app/state/agent_delta.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"

namespace app::state {

base::Json agent_delta_event(std::string_view from, std::string_view to, std::string_view stream_id,
                             const AgentDelta& delta, std::uint64_t ts_ms) {
  base::Json body = base::Json::object();
  body["streamId"] = stream_id;
  body["seq"] = delta.seq;
  body["text"] = delta.text;
  body["done"] = delta.done;

  base::Json msg = base::Json::object();
  msg["id"] = std::string(from) + "-" + std::to_string(ts_ms) + "-" + std::to_string(delta.seq);
  msg["from"] = from;
  msg["to"] = to;
  msg["group"] = false;
  msg["channel"] = false;
  msg["seq"] = delta.seq;
  msg["typeUrl"] = kAgentDeltaTypeUrl;
  // Invalid UTF-8 in the reply text is replaced rather than refused.
  msg["body"] = body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  msg["ts"] = ts_ms;

  base::Json event = base::Json::object();
  event["type"] = "message";
  event["msg"] = std::move(msg);
  return event;
}

void emit_agent_delta(const PageEmitter& emit, std::string_view from, std::string_view to,
                      std::string_view stream_id, const AgentDelta& delta) {
  if (!emit) return;
  const base::Json event = agent_delta_event(from, to, stream_id, delta, now_ms());
  try {
    emit(kCoreEvent, event);
  } catch (const std::exception&) {
    // The caller learns nothing of a failed emit.
  }
}

}  // namespace app::state
