// The stream of a turn to the workbench: one unbounded queue of JSON values that carries both the
// model client's notices (text and reasoning deltas, resets, retries) and the records of the events
// the session's log takes, in the order they were produced. Whoever starts a streamed send makes
// the channel and drains it until every sender is gone.
//
// One TurnStreamSink serves a whole send: it is the agent's stream sink and, registered once, the
// listener that forwards the log's events; a second run of the turn within the same send (after an
// overflow compaction) reuses it, so no event reaches the channel twice.
#pragma once

#include <atomic>

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/core/event_log.hpp"
#include "agent/core/turn_scope.hpp"
#include "agent/model/chat_model.hpp"
#include "base/async_queue.hpp"

namespace agent::app {

// The sending end of a turn's stream channel.
using StreamChannel = base::QueueSender<Json>;

// Sends the event's record ({"seq","ts","kind",…}) into the channel without waiting; a channel
// whose receiver has gone drops it, and nothing is reported.
void forward_event_to_stream(const StreamChannel& channel, const SessionEvent& event);

class TurnStreamSink final : public StreamSink, public EventListener {
 public:
  TurnStreamSink(StreamChannel channel, std::optional<CancelToken> cancel)
      : channel_(std::move(channel)), cancel_(std::move(cancel)) {}

  // {"kind":"text_delta","text":…} and the like; {"kind":"stream_retry","attempt":…,"max":…}.
  void text_delta(std::string_view text) override;
  void text_reset() override;
  void reasoning_delta(std::string_view text) override;
  void reasoning_reset() override;
  void stream_retry(std::uint64_t attempt, std::uint64_t max) override;
  // False without a token.
  bool is_cancelled() override;

  void on_event(const SessionEvent& event) override;

  // Whether a turn started in the send: false for a command that needs no model turn (a second
  // "/plan", "/compact"), whose reply is then carried on the stream by its caller.
  bool turn_started() const { return turn_started_.load(); }

 private:
  void send(Json value) const;

  const StreamChannel channel_;
  const std::optional<CancelToken> cancel_;
  std::atomic<bool> turn_started_{false};
};

}  // namespace agent::app
