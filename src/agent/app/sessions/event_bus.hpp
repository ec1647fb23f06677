// The application's event bus, a broadcast channel of BusEvent with room for 1024, and the
// listeners that persist and publish each event of a session as it is pushed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/core/event_log.hpp"
#include "base/broadcast_channel.hpp"

namespace agent::app {

inline constexpr std::size_t kEventBusRoom = 1024;

using BusSender = base::BroadcastSender<BusEvent>;
using BusReceiver = base::BroadcastReceiver<BusEvent>;

// The bus starts with no receiver: what is sent before a reader subscribes is dropped. Copies share
// the channel; it closes for its receivers once the last copy and every sender taken from it are gone.
class EventBus {
 public:
  explicit EventBus(boost::asio::any_io_executor executor);

  // An application notification: empty session id, no parent, the topic, and an event of seq 0
  // stamped now.
  void bus_publish(std::string topic, EventKind kind) const;
  void bus_send_event(BusEvent message) const;
  BusReceiver subscribe() const;
  const BusSender& sender() const { return sender_; }

 private:
  BusSender sender_;
};

// The ids of sessions being deleted, whose events are no longer written.
struct PendingDeleted {
  std::mutex lock;  // "pending deleted lock"
  std::set<std::string, std::less<>> ids;

  bool contains(std::string_view id);
};

// Publishes each event of a user-driven session on the bus; registered before the persisting one.
class PublishEventListener final : public EventListener {
 public:
  PublishEventListener(std::string session_id, BusSender sender)
      : session_id_(std::move(session_id)), sender_(std::move(sender)) {}
  void on_event(const SessionEvent& event) override;

 private:
  const std::string session_id_;
  const BusSender sender_;
};

// Appends each event of a user-driven session to its log, unless the session is being deleted; a
// failed append is one "[store] " line and the turn goes on.
class PersistEventListener final : public EventListener {
 public:
  PersistEventListener(std::string session_id, std::shared_ptr<SessionStore> store,
                       std::shared_ptr<PendingDeleted> pending_deleted)
      : session_id_(std::move(session_id)),
        store_(std::move(store)),
        pending_deleted_(std::move(pending_deleted)) {}
  void on_event(const SessionEvent& event) override;

 private:
  const std::string session_id_;
  const std::shared_ptr<SessionStore> store_;
  const std::shared_ptr<PendingDeleted> pending_deleted_;
};

// Persists then publishes each event of a sub-agent's session, with the parent's id on the bus; the
// event is published even when it could not be written.
class SubagentEventSink {
 public:
  SubagentEventSink(std::shared_ptr<FileSessionStore> store, BusSender sender)
      : store_(std::move(store)), sender_(std::move(sender)) {}
  void operator()(const std::string& session_id, const std::string& parent_id,
                  const SessionEvent& event) const;

 private:
  const std::shared_ptr<FileSessionStore> store_;
  const BusSender sender_;
};

// The three live-persistence callbacks as the turn driver and the task runner receive them.
std::shared_ptr<EventListener> publish_event_listener(std::string session_id, BusSender sender);
std::shared_ptr<EventListener> persist_event_listener(std::string session_id,
                                                      std::shared_ptr<SessionStore> store,
                                                      std::shared_ptr<PendingDeleted> pending_deleted);
std::shared_ptr<const SubagentEventSink> subagent_event_sink(std::shared_ptr<FileSessionStore> store,
                                                             BusSender sender);

}  // namespace agent::app
