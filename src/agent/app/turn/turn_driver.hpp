// The single entry through which input reaches a session: run_session_turn serialises the sends of a
// session on its asynchronous lock, registers the running turn, opens or creates the session with
// its publishing and persisting listeners, prepares the input (slash commands, plan mode), takes in
// attachments, keeps the context inside the model's window, runs the turn, retries once after a
// context overflow, and then runs a follow-up turn for each sub-agent result queued meanwhile. It
// returns when the session is idle again, with one SendOutcome for everything the call did.
//
// Every event of a call is pushed to the session's live log, whose listeners publish it on the bus
// and append it to the session's file; the driver itself never writes an event. The body of a call
// runs on a strand of its own, and the live log is registered with that strand for the duration of
// the call, so an event injected from elsewhere while the session is busy is pushed on the same
// strand and numbered after the turn's own events.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/attachments/attachment_intake.hpp"
#include "agent/app/sessions/context_usage.hpp"
#include "agent/app/turn/compaction_run.hpp"
#include "agent/app/turn/input_prep.hpp"
#include "agent/app/turn/send_outcome.hpp"
#include "agent/app/turn/turn_services.hpp"

namespace agent::app {

// Results of background sub-agents waiting for their session, oldest first. An entry is made on
// the first queued text and stays, possibly empty, until the session is deleted.
struct PendingReceipts {
  std::mutex lock;  // "pending receipts lock": guards `queues`
  std::map<std::string, std::deque<std::string>, std::less<>> queues;
};

// The oldest queued text of the session, taken out; none when its list is empty or missing.
std::optional<std::string> take_queued_receipt(PendingReceipts& receipts, std::string_view session_id);

// The live logs of the sessions whose send runs now, each with the strand its call runs on.
class LiveLogs {
 public:
  struct Entry {
    base::Executor strand;
    std::weak_ptr<Conversation> session;
  };
  void put(std::string session_id, Entry entry);
  void remove(std::string_view session_id, const std::shared_ptr<Conversation>& session);
  std::optional<Entry> find(std::string_view session_id) const;

 private:
  mutable std::mutex lock_;  // "live logs lock": guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

// What the driver reads and changes of the application beyond what a turn needs.
struct DriverServices {
  TurnServices turn;  // store, bus, plan flags, pending deletions and session locks are required
  std::shared_ptr<ActiveTurns> active_turns;          // required
  std::shared_ptr<PendingReceipts> pending_receipts;  // required
  std::shared_ptr<LiveLogs> live_logs;                // required
  CompactionServices compaction;
  ContextUsageServices context;        // the context estimate and the active model's limits
  std::function<bool()> auto_compact;  // the providers file's switch; empty: on
  std::optional<std::string> system;   // the application's system default for new sessions
  base::Executor blocking;             // where attachments are taken in
  AttachmentIntake attachments;
  InputSources input;  // what slash commands resolve against
};

struct SessionSend {
  std::string session_id;
  std::string text;
  std::vector<IncomingImage> images;
  std::vector<IncomingFile> files;
  std::shared_ptr<TurnStreamSink> stream;  // the requester's live stream, when it streams
  bool user_send = true;                   // false for a sub-agent's result delivered by the application
};

inline constexpr double kCompactionThreshold = 0.85;

// Events the driver caused before the first turn (pruning, then an automatic compaction), in push
// order. Never fails.
boost::asio::awaitable<std::vector<SessionEvent>> pre_turn_maintenance(const DriverServices& services,
                                                                       EventLog& log, std::string text);

// Whether the estimate for the next request reaches 85 % of the usable window.
bool context_needs_compaction(std::uint64_t context_tokens, std::uint64_t input_tokens,
                              const ModelLimits& limits);

boost::asio::awaitable<AppResult<SendOutcome>> run_session_turn(
    std::shared_ptr<const DriverServices> services, SessionSend send);

}  // namespace agent::app
