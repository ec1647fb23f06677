/*
 * Brings a sub-agent's output into a session along two paths. A result's text joins the receipt
 * queue of a busy session or becomes the input of a new turn; a single event goes into the running
 * call's live log, or into a log loaded from the store just for it. Both paths look at
 * pending_deleted first and drop what is meant for a marked session. The callbacks given to the
 * hub and the escalation tool hold the services weakly and lock them anew on each use.
 */
#include "agent/app/turn/subagent_delivery.hpp"

#include "base/background.hpp"

namespace agent::app {

namespace subagent_delivery_detail {

// Loads the stored session and pushes the event through the same listeners a turn uses.
void append_to_stored(const DriverServices& services, const std::string& session_id, EventKind event) {
  if (services.turn.pending_deleted->contains(session_id)) return;
  AppResult<LoadedSession> loaded = services.turn.store->load_session(session_id);
  if (!loaded) return;
  EventLog log = std::move(loaded->log);
  if (services.turn.bus)
    add_event_listener(log, publish_event_listener(session_id, services.turn.bus->sender()));
  // Both listeners must be attached before the push. The log loaded here is a local one that ends
  // with the function; the event reaches the bus and the store only through them.
  add_event_listener(log,
                     persist_event_listener(session_id, services.turn.store, services.turn.pending_deleted));
  push_event(log, std::move(event));
}

}  // namespace subagent_delivery_detail

boost::asio::awaitable<void> deliver_subagent_result(std::weak_ptr<const DriverServices> app,
                                                     std::string session_id, std::string text) {
  std::shared_ptr<const DriverServices> services = app.lock();
  if (!services) co_return;
  if (services->turn.pending_deleted->contains(session_id)) {
    emit_diagnostic(services->turn.diagnostic,
                    "[subagent] 后台回执丢弃：会话 " + session_id + " 已删除（不复活）");
    co_return;
  }
  bool busy = false;
  {
    // The lock covers just the lookup, so it is neither held across the co_await below nor
    // together with the receipts lock.
    std::lock_guard hold(services->active_turns->lock);
    busy = services->active_turns->turns.contains(session_id);
  }
  if (busy) {
    PendingReceipts& receipts = *services->pending_receipts;
    std::lock_guard hold(receipts.lock);
    receipts.queues[session_id].push_back(std::move(text));
    // Looks again after queueing, because a deletion may have set its mark since the first check
    // and already erased the queue. delete_session marks before it erases, so one side or the
    // other removes this receipt.
    if (services->turn.pending_deleted->contains(session_id)) receipts.queues.erase(session_id);
    co_return;
  }
  SessionSend send;
  send.session_id = session_id;
  send.text = std::move(text);
  send.user_send = false;
  // Copied out first: `services` is moved into the turn, yet a failure is reported after the turn
  // has ended.
  const DiagnosticSink diagnostic = services->turn.diagnostic;
  AppResult<SendOutcome> outcome = co_await run_session_turn(std::move(services), std::move(send));
  if (!outcome)
    emit_diagnostic(diagnostic, "[subagent] 后台结果注入会话 " + session_id + " 失败：" +
                                    app_error_display(outcome.error()));
}

CompletionInjector subagent_delivery_callback(std::weak_ptr<const DriverServices> app) {
  return [app](std::string parent_session_id, std::string receipt) {
    return deliver_subagent_result(app, std::move(parent_session_id), std::move(receipt));
  };
}

void inject_session_event(std::shared_ptr<const DriverServices> services, const std::string& session_id,
                          EventKind event) {
  if (services->turn.pending_deleted->contains(session_id)) return;
  std::optional<LiveLogs::Entry> live = services->live_logs->find(session_id);
  if (!live) {
    subagent_delivery_detail::append_to_stored(*services, session_id, std::move(event));
    return;
  }
  // On the call's strand: the live log is touched only there. A call that ended meanwhile leaves
  // the stored log to append to.
  base::start_job(live->strand, "sub-agent result delivery",
                  [session = live->session, services = std::move(services), session_id,
                   event = std::move(event)]() mutable {
                    // The entry's session handle is weak, so a call that ended before this job ran
                    // gives null here. The job owns the services, the id and the event, as the
                    // caller has long returned by then.
                    if (std::shared_ptr<Conversation> open = session.lock()) {
                      push_event(open->log, std::move(event));
                      return;
                    }
                    subagent_delivery_detail::append_to_stored(*services, session_id, std::move(event));
                  });
}

void install_subagent_delivery(const std::shared_ptr<const DriverServices>& services, TaskHub& hub,
                               EscalateTool* escalate) {
  // A strong pointer in these callbacks would keep the services alive for as long as the hub or
  // the tool holds them.
  const std::weak_ptr<const DriverServices> weak = services;
  hub.set_completion_injector(subagent_delivery_callback(weak));
  if (escalate != nullptr) escalate->escalate_set_sink(std::make_shared<SessionEventInjector>(weak));
}

void SessionEventInjector::emit(const std::string& session_id, EventKind event) {
  if (std::shared_ptr<const DriverServices> services = app_.lock())
    inject_session_event(std::move(services), session_id, std::move(event));
}

}  // namespace agent::app
