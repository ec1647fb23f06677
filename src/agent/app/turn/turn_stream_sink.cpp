/*
 * Turns model notices and log events into JSON objects and pushes them into one channel, so the
 * receiver reads both kinds in push order. Notices are built by the two small helpers and leave
 * through send(); events go through forward_event_to_stream. Push results are ignored on both
 * paths, so a receiver that has gone does not stop the turn.
 */
#include "agent/app/turn/turn_stream_sink.hpp"

#include <exception>

namespace agent::app {

namespace turn_stream_sink_detail {

Json notice(std::string_view kind) {
  Json value = Json::object();
  value["kind"] = kind;
  return value;
}

Json text_notice(std::string_view kind, std::string_view text) {
  Json value = notice(kind);
  value["text"] = text;
  return value;
}

}  // namespace turn_stream_sink_detail

void forward_event_to_stream(const StreamChannel& channel, const SessionEvent& event) {
  Json record;
  try {
    record = session_event_value(event);
  } catch (const std::exception&) {
    return;  // an event that has no JSON form is not forwarded
  }
  (void)channel.push(std::move(record));
}

void TurnStreamSink::send(Json value) const { (void)channel_.push(std::move(value)); }

void TurnStreamSink::text_delta(std::string_view text) {
  send(turn_stream_sink_detail::text_notice("text_delta", text));
}

void TurnStreamSink::text_reset() { send(turn_stream_sink_detail::notice("text_reset")); }

void TurnStreamSink::reasoning_delta(std::string_view text) {
  send(turn_stream_sink_detail::text_notice("reasoning_delta", text));
}

void TurnStreamSink::reasoning_reset() { send(turn_stream_sink_detail::notice("reasoning_reset")); }

void TurnStreamSink::stream_retry(std::uint64_t attempt, std::uint64_t max) {
  Json value = turn_stream_sink_detail::notice("stream_retry");
  value["attempt"] = attempt;
  value["max"] = max;
  send(std::move(value));
}

bool TurnStreamSink::is_cancelled() { return cancel_ && cancel_->is_cancelled(); }

void TurnStreamSink::on_event(const SessionEvent& event) {
  // The flag is set before the record is pushed, so whoever receives the turn's start record
  // already finds turn_started() true. It is not cleared again, even when the turn runs twice in
  // one send.
  if (std::holds_alternative<EventKind::TurnStarted>(event.kind)) turn_started_.store(true);
  forward_event_to_stream(channel_, event);
}

}  // namespace agent::app
