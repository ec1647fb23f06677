/*
 * Carries session events to the store and to the bus's subscribers. For a user's session two
 * listeners split the work, one sending each event and the other appending it; a sub-agent's sink
 * does both in turn. An append ends in one of three ways: written, held in memory, or refused with
 * an error. After a refusal the store is offered nothing more by that listener, or by the sink for
 * that sub-session, so no later event follows a missing one. Notices about the disk travel on the
 * same bus under their own topic.
 */
#include "agent/app/sessions/event_bus.hpp"

#include <chrono>
#include <variant>

#include "base/log.hpp"

namespace agent::app {

namespace event_bus_detail {

inline constexpr base::Logger kLog{"agent::app::store"};

base::SystemTime now() {
  return std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now());
}

}  // namespace event_bus_detail

EventBus::EventBus(boost::asio::any_io_executor executor) : sender_(std::move(executor), kEventBusRoom) {}

void EventBus::bus_publish(std::string topic, EventKind kind) const {
  BusEvent message;
  message.topic = std::move(topic);
  message.event.seq = 0;
  message.event.ts = std::chrono::system_clock::now();
  message.event.kind = std::move(kind);
  sender_.send(std::move(message));
}

void EventBus::bus_send_event(BusEvent message) const { sender_.send(std::move(message)); }

BusReceiver EventBus::subscribe() const { return sender_.subscribe(); }

// Takes the lock itself, so the caller must not already hold it: std::mutex is not recursive.
bool PendingDeleted::contains(std::string_view id) {
  std::lock_guard guard(lock);
  return ids.contains(id);
}

void PublishEventListener::on_event(const SessionEvent& event) {
  sender_.send(BusEvent{session_id_, std::nullopt, std::nullopt, event});
}

// Only a DiskFull cause asks the reader to free space; for other causes the text says the write
// follows once it is possible.
std::string held_record_notice(const base::Error& cause) {
  const bool full = cause.kind == base::ErrorKind::DiskFull;
  return "会话记录暂未写入磁盘（" + held_cause_text(cause) + "）。本轮的记录已按顺序暂存在内存中，" +
         (full ? "等待磁盘空间，腾出空间后会自动补写" : "能够写入时会自动补写") +
         "，无需重新发送；应用若在补写之前退出，这些记录将丢失";
}

std::string held_meta_notice(const base::Error& cause) {
  const bool full = cause.kind == base::ErrorKind::DiskFull;
  return "会话信息暂未写入磁盘（" + held_cause_text(cause) +
         "）。本轮对话已保存，无需重新发送；会话的标题、更新时间等信息已暂存在内存中，" +
         (full ? "腾出空间后会自动补写" : "能够写入时会自动补写") + "；应用若在补写之前退出，这些信息将丢失";
}

std::string refused_record_text(const AppError& error) {
  return app_error_display(error) + "；本轮已停止，以免会话记录缺少前面的事件：本轮此后的记录未能保存";
}

void send_store_notice(const BusSender& sender, const std::string& session_id, std::string text) {
  sender.send(BusEvent{session_id, std::nullopt, std::string(kStoreNoticeTopic),
                       SessionEvent{0, event_bus_detail::now(), EventKind::Note{std::move(text)}}});
}

// Without a notices sender this does nothing; the diagnostic and log lines of on_event still go
// out.
void PersistEventListener::tell(std::string text) const {
  if (notices_) send_store_notice(*notices_, session_id_, std::move(text));
}

void PersistEventListener::on_event(const SessionEvent& event) {
  // Lets the page be told again in the new turn, even if records of an earlier turn are still
  // held.
  if (std::holds_alternative<EventKind::TurnStarted>(event.kind)) told_ = false;
  // Nothing clears refusal_, so a later turn_started does not resume writing through this
  // listener.
  if (refusal_) return;
  if (pending_deleted_ && pending_deleted_->contains(session_id_)) return;
  AppResult<AppendOutcome> appended = store_->append_or_hold(session_id_, {event});
  if (!appended) {
    store_diagnostic("[store] 逐事件落库失败（" + session_id_ + "）：" + app_error_display(appended.error()));
    // Set before the cancel below, so the cause can already be read from refusal() when the turn
    // notices its stop.
    refusal_ = refused_record_text(appended.error());
    event_bus_detail::kLog.error("an event could be neither written nor held; the turn stops",
                                 {{"session", session_id_}, {"seq", event.seq}});
    if (stop_) stop_->cancel();
    tell(*refusal_);
    return;
  }
  if (!appended->held) return;
  // Keeps the first cause only. If three events of one turn are held, each gives a diagnostic
  // line, but the page gets a single notice, from the first.
  if (!held_cause_) held_cause_ = appended->cause;
  store_diagnostic("[store] 逐事件落库失败（" + session_id_ + "）：" + appended->cause.message);
  if (told_) return;
  told_ = true;
  event_bus_detail::kLog.warn("the session's events are held in memory until its log takes them",
                              {{"session", session_id_}, {"from_seq", event.seq}});
  tell(held_record_notice(appended->cause));
}

// One sink serves many sub-sessions, so refusals are kept by session id. The lock covers just the
// lookup and the insert, never the append, so a slow write for one sub-session does not hold up
// another at this lock.
void SubagentEventSink::operator()(const std::string& session_id, const std::string& parent_id,
                                   const SessionEvent& event) const {
  bool refused = false;
  {
    std::lock_guard hold(refused_lock_);
    refused = refused_.contains(session_id);
  }
  if (!refused) {
    AppResult<AppendOutcome> appended = store_->append_or_hold(session_id, {event});
    if (!appended || appended->held)
      store_diagnostic("[subagent] 子会话 " + session_id + " 事件实时落库失败（审计留痕缺失）：" +
                       (appended ? appended->cause.message : app_error_display(appended.error())));
    // A held event leaves the session open for further appends; only an error closes it.
    if (!appended) {
      std::lock_guard hold(refused_lock_);
      refused_.insert(session_id);
    }
  }
  sender_.send(BusEvent{session_id, parent_id, std::nullopt, event});
}

std::shared_ptr<EventListener> publish_event_listener(std::string session_id, BusSender sender) {
  return std::make_shared<PublishEventListener>(std::move(session_id), std::move(sender));
}

std::shared_ptr<PersistEventListener> persist_event_listener(std::string session_id,
                                                             std::shared_ptr<SessionStore> store,
                                                             std::shared_ptr<PendingDeleted> pending_deleted,
                                                             std::optional<BusSender> notices,
                                                             std::optional<CancelToken> stop) {
  return std::make_shared<PersistEventListener>(std::move(session_id), std::move(store),
                                                std::move(pending_deleted), std::move(notices),
                                                std::move(stop));
}

std::shared_ptr<const SubagentEventSink> subagent_event_sink(std::shared_ptr<FileSessionStore> store,
                                                             BusSender sender) {
  return std::make_shared<const SubagentEventSink>(std::move(store), std::move(sender));
}

}  // namespace agent::app
