// The set-up of the turn driver tests: the turn rig's services wrapped in the driver's, the driver's
// registries, fake input sources, and runners that drive one or more sends on the rig's loop.
#pragma once

#include "agent/app/turn/subagent_delivery.hpp"
#include "agent/app/turn/turn_driver.hpp"
#include "agent/app/turn/turn_rig.hpp"

#include <boost/asio/detached.hpp>

namespace agent::app::driver_rig {

// Calls back after every turn (the wrap-up starts the memory extraction once the agent is done).
class AfterTurn final : public MemoryExtractionStart {
 public:
  std::function<void(int)> on_turn;
  int turns = 0;
  void run_memory_extraction(std::string, std::optional<std::string>, std::uint64_t) override {
    ++turns;
    if (on_turn) on_turn(turns);
  }
};

class DriverRig {
 public:
  DriverRig() {
    t.services.memory = after_turn;
    services = std::make_shared<DriverServices>();
    services->active_turns = std::make_shared<ActiveTurns>();
    services->pending_receipts = std::make_shared<PendingReceipts>();
    services->live_logs = std::make_shared<LiveLogs>();
    services->blocking = t.io.get_executor();
    services->attachments.root = t.root();
    services->compaction.diagnostic = [this](std::string_view line) { t.diagnostics.emplace_back(line); };
    services->compaction.model_limits = [this] { return limits; };
    services->context.sessions = t.store;
    services->context.model_limits = [this] { return limits; };
    services->auto_compact = [this] { return auto_compact; };
    refresh();
  }

  // Copies the turn rig's services (after a model change) into the driver's.
  void refresh() {
    services->turn = t.services;
    services->compaction.model = t.services.agent->model();
    InputSources& input = services->input;
    input.store = t.store;
    input.bus = t.bus;
    input.plan_flags = t.services.plan_flags;
    input.pending_deleted = t.services.pending_deleted;
    input.compaction = services->compaction;
  }
  void use_model(std::shared_ptr<ChatModel> model) {
    t.use_model(std::move(model));
    refresh();
  }

  // A stored session with a title (so no title job asks the model) and the given events.
  void stored(const std::string& id, const std::vector<EventKind>& kinds = {}) {
    SessionMeta meta;
    meta.id = id;
    meta.title = "已命名";
    meta.event_count = kinds.size();
    ASSERT_TRUE(t.store->save_meta(meta));
    std::vector<SessionEvent> events;
    std::uint64_t seq = 0;
    for (const EventKind& kind : kinds) events.push_back(SessionEvent{++seq, base::SystemTime{}, kind});
    ASSERT_TRUE(t.store->append_events(id, events));
  }

  static SessionSend user(std::string id, std::string text) {
    SessionSend send;
    send.session_id = std::move(id);
    send.text = std::move(text);
    return send;
  }

  // Runs the sends side by side on the rig's loop until all of them (and what they started) end.
  std::vector<AppResult<SendOutcome>> run_all(std::vector<SessionSend> sends) {
    std::vector<std::optional<AppResult<SendOutcome>>> out(sends.size());
    for (std::size_t i = 0; i < sends.size(); ++i) {
      auto body = [](std::shared_ptr<const DriverServices> s, SessionSend send,
                     std::optional<AppResult<SendOutcome>>* slot) -> boost::asio::awaitable<void> {
        AppResult<SendOutcome> result = co_await run_session_turn(std::move(s), std::move(send));
        *slot = std::move(result);
      };
      boost::asio::co_spawn(t.io, body(services, std::move(sends[i]), &out[i]), boost::asio::detached);
    }
    t.io.run();
    t.io.restart();
    std::vector<AppResult<SendOutcome>> results;
    for (auto& slot : out) results.push_back(std::move(slot.value()));
    return results;
  }
  AppResult<SendOutcome> send(SessionSend send) {
    std::vector<SessionSend> one;
    one.push_back(std::move(send));
    return std::move(run_all(std::move(one)).front());
  }
  AppResult<SendOutcome> send(const std::string& id, const std::string& text) { return send(user(id, text)); }

  void deliver(const std::string& id, const std::string& text) {
    boost::asio::co_spawn(t.io, deliver_subagent_result(services, id, text), boost::asio::detached);
    t.io.run();
    t.io.restart();
  }

  std::vector<SessionEvent> log(const std::string& id) {
    auto loaded = t.store->load_session(id);
    return loaded ? loaded->log.events : std::vector<SessionEvent>{};
  }
  std::optional<SessionMeta> meta(const std::string& id) { return *t.store->load_meta(id); }
  bool exists(const std::string& id) {
    const auto path = t.store->session_path(id);
    return path && std::filesystem::exists(*path);
  }

  turn_rig::TurnRig t;
  std::shared_ptr<AfterTurn> after_turn = std::make_shared<AfterTurn>();
  std::shared_ptr<DriverServices> services;
  ModelLimits limits;
  bool auto_compact = true;
  BusReceiver bus = t.bus.subscribe();
};

// The events the bus carried, in order.
inline std::vector<SessionEvent> bus_events(BusReceiver& receiver) {
  std::vector<SessionEvent> out;
  while (auto item = receiver.try_receive())
    if (const auto* message = std::get_if<BusEvent>(&*item)) out.push_back(message->event);
  return out;
}

inline std::string kind_of(const SessionEvent& event) { return std::string(event.kind.name()); }

}  // namespace agent::app::driver_rig
