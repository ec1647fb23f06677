// The escalation tool: a sub-agent's way to put one to three questions to the user of the session
// that started it. The questions go into that session's pending questions and event log; the call
// waits for the answer, or answers at once when nobody attends the parent turn.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/core/pending_questions.hpp"
#include "agent/core/session_event.hpp"
#include "agent/core/tool.hpp"

namespace agent {

// Appends an event to a session's log (stored and forwarded like the session's own); drops it when
// the session is gone or being deleted.
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual void emit(const std::string& session_id, EventKind event) = 0;
};

Json escalate_schema();
ToolSpec escalate_descriptor();

class EscalateTool final : public Tool {
 public:
  explicit EscalateTool(PendingQuestions registry) : registry_(std::move(registry)) {}

  // Keeps the first sink; later ones are dropped.
  void escalate_set_sink(std::shared_ptr<SessionEventSink> sink);

  ToolSpec spec() const override { return escalate_descriptor(); }
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  std::shared_ptr<SessionEventSink> sink() const;

  PendingQuestions registry_;
  mutable std::mutex sink_lock_;
  std::shared_ptr<SessionEventSink> sink_;
};

}  // namespace agent
