// The application's event bus, a broadcast channel of BusEvent with room for 1024, and the
// listeners that persist and publish each event of a session as it is pushed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/core/event_log.hpp"
#include "agent/core/turn_scope.hpp"
#include "base/broadcast_channel.hpp"

namespace agent::app {

inline constexpr std::size_t kEventBusRoom = 1024;
// The topic of what a session's page is told about its record on disk: a notice for the session
// (its id, a "note" of seq 0), never stored in its log.
inline constexpr std::string_view kStoreNoticeTopic = "store";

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
// failed append is one "[store] " line and the turn goes on, the event held by the store and
// written before anything later of the session.
//
// With `notices`, the session's page is told once a turn (from each turn_started on) that its
// record waits for the disk. An event the store can neither write nor hold (past the bound of what
// may be held) stops the turn through `stop` and is told with its cause; every later event of this
// log is then kept from the store, where it would stand without the one before it. Called on the
// log's strand, as every push is.
class PersistEventListener final : public EventListener {
 public:
  PersistEventListener(std::string session_id, std::shared_ptr<SessionStore> store,
                       std::shared_ptr<PendingDeleted> pending_deleted, std::optional<BusSender> notices = {},
                       std::optional<CancelToken> stop = {})
      : session_id_(std::move(session_id)),
        store_(std::move(store)),
        pending_deleted_(std::move(pending_deleted)),
        notices_(std::move(notices)),
        stop_(std::move(stop)) {}
  void on_event(const SessionEvent& event) override;
  // The cause the turn stopped for: none while every event was written or held.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The failure of the write tried for the first event this listener had held (the one its notice
  // told); none while every event was written.
  const std::optional<base::Error>& held_cause() const { return held_cause_; }

 private:
  void tell(std::string text) const;

  const std::string session_id_;
  const std::shared_ptr<SessionStore> store_;
  const std::shared_ptr<PendingDeleted> pending_deleted_;
  const std::optional<BusSender> notices_;
  const std::optional<CancelToken> stop_;
  bool told_ = false;  // the page heard this turn that its record waits
  std::optional<std::string> refusal_;
  std::optional<base::Error> held_cause_;
};

// What the page reads, and a send whose turn ran on answers, when its turn's record waits for the
// disk (`cause`, the failed write's): the record is held in memory, written once it can be, lost
// if the application ends first.
std::string held_record_notice(const base::Error& cause);
// What the page reads when a turn's events are in the log and only the session's metadata (its
// title, times and counts) waits in memory for the disk (`cause`, the failed write's).
std::string held_meta_notice(const base::Error& cause);
// Sends the page of session `session_id` a notice about its record on disk.
void send_store_notice(const BusSender& sender, const std::string& session_id, std::string text);
// What the page reads, and the send answers, when its turn stopped for an event that could be
// neither written nor held.
std::string refused_record_text(const AppError& error);

// Persists then publishes each event of a sub-agent's session, with the parent's id on the bus; the
// event is published even when it could not be written. A failed write is held by the store; once
// an event can be neither written nor held, the sub-agent's later events are published only.
class SubagentEventSink {
 public:
  SubagentEventSink(std::shared_ptr<FileSessionStore> store, BusSender sender)
      : store_(std::move(store)), sender_(std::move(sender)) {}
  void operator()(const std::string& session_id, const std::string& parent_id,
                  const SessionEvent& event) const;

 private:
  const std::shared_ptr<FileSessionStore> store_;
  const BusSender sender_;
  mutable std::mutex refused_lock_;                     // "refused sub-sessions lock": guards refused_
  mutable std::set<std::string, std::less<>> refused_;  // sub-agent sessions no longer written
};

// The three live-persistence callbacks as the turn driver and the task runner receive them.
std::shared_ptr<EventListener> publish_event_listener(std::string session_id, BusSender sender);
std::shared_ptr<PersistEventListener> persist_event_listener(std::string session_id,
                                                             std::shared_ptr<SessionStore> store,
                                                             std::shared_ptr<PendingDeleted> pending_deleted,
                                                             std::optional<BusSender> notices = {},
                                                             std::optional<CancelToken> stop = {});
std::shared_ptr<const SubagentEventSink> subagent_event_sink(std::shared_ptr<FileSessionStore> store,
                                                             BusSender sender);

}  // namespace agent::app
