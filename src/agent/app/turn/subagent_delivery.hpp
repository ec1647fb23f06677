// How a background sub-agent's result reaches its parent session, and how the escalation tool
// appends an event to a session. A result for an idle session runs a turn with it; for a busy
// session it is queued for the running turn (which takes it through take_queued_receipt, or after
// its turn ends); for a deleted session it is dropped. Both services hold the driver's services
// weakly or by handle; no failure reaches the tools, only lines on the diagnostic sink.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/app/turn/turn_driver.hpp"
#include "agent/tools/escalate_tool.hpp"
#include "agent/tools/task_hub.hpp"

namespace agent::app {

// Runs to its end; a delivery that starts after the application is gone does nothing.
boost::asio::awaitable<void> deliver_subagent_result(std::weak_ptr<const DriverServices> app,
                                                     std::string session_id, std::string text);

// The task hub's completion injector over deliver_subagent_result.
CompletionInjector subagent_delivery_callback(std::weak_ptr<const DriverServices> app);

// Appends one event to a session: through the running call's live log when the session is busy (so
// its number follows the turn's own), else to the stored log, published on the bus. A session that
// is deleted, absent or unreadable drops the event silently.
class SessionEventInjector final : public SessionEventSink {
 public:
  explicit SessionEventInjector(std::weak_ptr<const DriverServices> app) : app_(std::move(app)) {}
  void emit(const std::string& session_id, EventKind event) override;

 private:
  std::weak_ptr<const DriverServices> app_;
};

// Gives the task hub its completion injector and the escalation tool its event sink, both holding the
// services weakly.
void install_subagent_delivery(const std::shared_ptr<const DriverServices>& services, TaskHub& hub,
                               EscalateTool* escalate);

void inject_session_event(std::shared_ptr<const DriverServices> services, const std::string& session_id,
                          EventKind event);

}  // namespace agent::app
