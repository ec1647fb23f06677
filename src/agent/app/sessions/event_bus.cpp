#include "agent/app/sessions/event_bus.hpp"

#include <chrono>

namespace agent::app {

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

bool PendingDeleted::contains(std::string_view id) {
  std::lock_guard guard(lock);
  return ids.contains(id);
}

void PublishEventListener::on_event(const SessionEvent& event) {
  sender_.send(BusEvent{session_id_, std::nullopt, std::nullopt, event});
}

void PersistEventListener::on_event(const SessionEvent& event) {
  if (pending_deleted_ && pending_deleted_->contains(session_id_)) return;
  if (auto appended = store_->append_events(session_id_, {event}); !appended)
    store_diagnostic("[store] 逐事件落库失败（" + session_id_ + "）：" + app_error_display(appended.error()));
}

void SubagentEventSink::operator()(const std::string& session_id, const std::string& parent_id,
                                   const SessionEvent& event) const {
  if (auto appended = store_->append_events(session_id, {event}); !appended)
    store_diagnostic("[subagent] 子会话 " + session_id + " 事件实时落库失败（审计留痕缺失）：" +
                     app_error_display(appended.error()));
  sender_.send(BusEvent{session_id, parent_id, std::nullopt, event});
}

std::shared_ptr<EventListener> publish_event_listener(std::string session_id, BusSender sender) {
  return std::make_shared<PublishEventListener>(std::move(session_id), std::move(sender));
}

std::shared_ptr<EventListener> persist_event_listener(std::string session_id,
                                                      std::shared_ptr<SessionStore> store,
                                                      std::shared_ptr<PendingDeleted> pending_deleted) {
  return std::make_shared<PersistEventListener>(std::move(session_id), std::move(store),
                                                std::move(pending_deleted));
}

std::shared_ptr<const SubagentEventSink> subagent_event_sink(std::shared_ptr<FileSessionStore> store,
                                                             BusSender sender) {
  return std::make_shared<const SubagentEventSink>(std::move(store), std::move(sender));
}

}  // namespace agent::app
