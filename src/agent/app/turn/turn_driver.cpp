/*
 * Carries one send from the wait for its session to its last follow-up turn. run_session_turn
 * starts drive on a new strand; drive takes the session lock, registers the call, opens the log
 * and hands over to turns_of_send, which joins maintenance, the first turn, an overflow retry and
 * queued receipts into one SendOutcome. Registration must follow the lock and end before its
 * release, or two sends of one session would overwrite each other's map entries. Failures return
 * as AppResult, while the persisting listener is asked separately about events it refused or held.
 */
#include "agent/app/turn/turn_driver.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "agent/app/sessions/session_lock.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/app/turn/turn_execute.hpp"
#include "agent/core/compaction.hpp"
#include "agent/model/model_errors.hpp"
#include "base/async.hpp"

namespace agent::app {

namespace turn_driver_detail {

base::SystemTime now(const DriverServices& services) {
  return services.turn.clock
             ? services.turn.clock()
             : std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now());
}

AppError not_found(std::string text) { return AppError{AppErrorKind::NotFound, std::move(text)}; }
AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// Takes the session out of the running turns and the live logs on every way out of a call.
class CallRegistration {
 public:
  // Members are initialised in declaration order, so guard_ reads the id before session_id_ takes
  // it by move; the other way round it would get a moved-from string.
  CallRegistration(const DriverServices& services, std::string session_id, CancelToken token)
      : guard_(session_id, services.active_turns, services.turn.plan_flags),
        services_(services),
        session_id_(std::move(session_id)) {
    std::lock_guard hold(services_.active_turns->lock);
    services_.active_turns->turns.insert_or_assign(session_id_, std::move(token));
  }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  ~CallRegistration() {
    // session_ is null when the send failed before live(), and then no live log was put. Removal
    // precedes the reset because remove() compares the entry with this very Conversation.
    if (session_) services_.live_logs->remove(session_id_, session_);
    session_.reset();  // the log and its listeners go first; guard_ then releases the maps
  }
  void live(const base::Executor& strand, std::shared_ptr<Conversation> session) {
    session_ = std::move(session);
    services_.live_logs->put(session_id_, LiveLogs::Entry{strand, session_});
  }

 private:
  TurnGuard guard_;  // first: released after everything below
  const DriverServices& services_;
  std::string session_id_;
  std::shared_ptr<Conversation> session_;
};

// The session's log, loaded or (for a new id) created with its metadata.
AppResult<std::shared_ptr<Conversation>> open_session(const DriverServices& services,
                                                      const SessionSend& send) {
  SessionStore& store = *services.turn.store;
  const std::string& id = send.session_id;
  // No store can hold the empty id; it is refused in these words rather than the store's.
  if (id.empty()) return std::unexpected(bad_request("empty session id"));
  AppResult<LoadedSession> loaded = store.load_session(id);
  if (loaded) {
    auto session = std::make_shared<Conversation>(id);
    session->log = std::move(loaded->log);
    session->system = std::move(loaded->system);
    return session;
  }
  // Only a missing session leads on to creation; with any other load error the session is not
  // taken for a new one.
  if (loaded.error().kind != AppErrorKind::NotFound) return std::unexpected(std::move(loaded.error()));
  // drive made the same test before waiting for the session lock, and the session may have been
  // deleted during that wait. Without this second test a late receipt would create it anew.
  if (!send.user_send && services.turn.pending_deleted->contains(id)) {
    emit_diagnostic(services.turn.diagnostic,
                    "[subagent] 后台回执丢弃：会话 " + id + " 已不存在（不复活已删会话）");
    return std::unexpected(not_found("session '" + id + "'"));
  }
  const SessionCreation creation{
      services.turn.store, services.system, services.turn.workspaces, services.turn.clock, {}};
  if (AppResult<std::string> created = create_session(creation, id, std::nullopt); !created)
    return std::unexpected(std::move(created.error()));
  return std::make_shared<Conversation>(id);
}

// Hands events to the send's stream unless the stream already hears the log.
void to_stream(const std::shared_ptr<TurnStreamSink>& stream, const EventLog& log,
               const std::vector<SessionEvent>& events) {
  if (!stream) return;
  // Events pushed before execute_turn attaches the stream would not reach it otherwise. Once
  // attached, the stream hears each push itself, and handing the events over again would show them
  // twice.
  const bool listening = std::ranges::any_of(
      log.listeners, [&](const std::shared_ptr<EventListener>& l) { return l.get() == stream.get(); });
  if (listening) return;
  for (const SessionEvent& event : events) stream->on_event(event);
}

// The turn's metadata follows its events: when the disk does not take it, it waits in memory as
// they do, and the turn goes on.
AppResult<void> bump(const DriverServices& services, std::string_view id, std::size_t count) {
  return touch_session_meta(*services.turn.store, *services.turn.pending_deleted, id, count, now(services),
                            MetaWrite::SaveOrHold);
}

void append(std::vector<SessionEvent>& to, std::vector<SessionEvent> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Joins the answers of successive turns: "A" and then "B" give "A", a blank line and "B". A turn
// without a text leaves the earlier one, and an empty earlier text is replaced so that the answer
// does not begin with a blank line.
void merge_final_text(std::optional<std::string>& current, std::optional<std::string> next) {
  if (!next) return;
  if (!current || current->empty())
    current = std::move(next);
  else
    *current += "\n\n" + *next;
}

TurnRequest turn_request(const DriverServices& services, const std::string& id, const CancelToken& token,
                         std::string input) {
  TurnRequest request;
  request.input = std::move(input);
  request.cancel = token;
  // A running turn pulls receipts from the same queue that the follow-up loop drains. Each text is
  // popped under the queue's lock, so it goes to one of the two and not to both.
  request.run.next_input = [receipts = services.pending_receipts, id] {
    return take_queued_receipt(*receipts, id);
  };
  return request;
}

// The first turn and its overflow retry also get the attachments, the stream and the policy.
TurnRequest first_request(const DriverServices& services, const std::string& id, const CancelToken& token,
                          std::string input, const std::optional<TurnAttachments>& attachments,
                          const std::shared_ptr<TurnStreamSink>& stream,
                          const std::optional<PolicyOverride>& policy) {
  TurnRequest request = turn_request(services, id, token, std::move(input));
  // Copied, because execute_turn moves the attachments out of its request and the overflow retry
  // needs them again.
  request.attachments = attachments;
  request.stream = stream;
  request.run.policy = policy;
  return request;
}

// The turns of one send, once its session is open and its listeners attached.
boost::asio::awaitable<AppResult<SendOutcome>> turns_of_send(const DriverServices& services,
                                                             SessionSend& send, const CancelToken& token,
                                                             const std::shared_ptr<Conversation>& session,
                                                             const PersistEventListener& persist,
                                                             const std::optional<PolicyOverride>& policy) {
  const std::string& id = send.session_id;
  std::string raw_text = send.text;
  AppResult<PreparedInput> prepared =
      co_await prepare_turn_input(services.input, id, *session, std::move(raw_text));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Preparation has answered the input itself, so no model turn runs and queued receipts stay for
  // a later send. An event it pushed may still have been refused, and then the send fails with Io.
  if (SendOutcome* done = std::get_if<SendOutcome>(&*prepared)) {
    if (const std::optional<std::string>& refused = persist.refusal())
      co_return std::unexpected(AppError{AppErrorKind::Io, *refused});
    to_stream(send.stream, session->log, done->new_events);
    co_return std::move(*done);
  }
  const std::string text = std::move(std::get<std::string>(*prepared));

  std::optional<TurnAttachments> attachments;
  if (!send.images.empty() || !send.files.empty()) {
    std::optional<CancelToken> stop = token;  // the turn's stop ends a document reader child
    AppResult<TurnAttachments> taken =
        co_await extract_attachment_text(services.blocking, services.attachments, id, std::move(send.images),
                                         std::move(send.files), std::move(stop));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    attachments = std::move(*taken);
  }

  std::string budget_text = text;
  std::vector<SessionEvent> pre =
      co_await pre_turn_maintenance(services, session->log, std::move(budget_text));
  // These events belong to no turn, so the metadata update for them is made here rather than left
  // to execute_turn.
  if (!pre.empty()) {
    if (auto bumped = bump(services, id, pre.size()); !bumped)
      co_return std::unexpected(std::move(bumped.error()));
    to_stream(send.stream, session->log, pre);
  }

  TurnRequest first_turn = first_request(services, id, token, text, attachments, send.stream, policy);
  AppResult<SendOutcome> first = co_await execute_turn(services.turn, *session, std::move(first_turn));
  if (!first) co_return std::unexpected(std::move(first.error()));
  SendOutcome result = std::move(*first);
  result.new_events.insert(result.new_events.begin(), pre.begin(), pre.end());

  // An overflow shows as a turn that ended in Error with a matching final text, not as an
  // unexpected result. Recovery is a branch and not a loop: a retry that overflows again is
  // answered as it is.
  if (result.reason == TurnEndReason::Error && result.final_text && is_context_overflow(*result.final_text)) {
    std::optional<std::string> no_focus;
    CompactionResult compacted = co_await run_compaction(services.compaction, session->log,
                                                         CompactReason::Overflow, std::move(no_focus));
    if (compacted.summary) {
      if (auto bumped = bump(services, id, compacted.events.size()); !bumped)
        co_return std::unexpected(std::move(bumped.error()));
      to_stream(send.stream, session->log, compacted.events);
      append(result.new_events, std::move(compacted.events));
      TurnRequest retry_turn = first_request(services, id, token, text, attachments, send.stream, policy);
      AppResult<SendOutcome> retry = co_await execute_turn(services.turn, *session, std::move(retry_turn));
      // A retry that returns an error leaves the first outcome standing, with the compaction's
      // events added. One that runs replaces the final text instead of merging it, because the
      // earlier text is only the overflow error.
      if (retry) {
        append(result.new_events, std::move(retry->new_events));
        result.turn = retry->turn;
        result.steps = retry->steps;
        result.reason = retry->reason;
        result.final_text = std::move(retry->final_text);
      }
    }
  }

  // Any ending other than Completed leaves the receipts queued for a later send. With two receipts
  // still waiting, the loop runs two turns, finds the queue empty and stops: turn, steps and
  // reason are those of the second, while events and texts of both are added to the result.
  while (result.reason == TurnEndReason::Completed) {
    std::optional<std::string> receipt = take_queued_receipt(*services.pending_receipts, id);
    if (!receipt) break;
    TurnRequest follow_turn = turn_request(services, id, token, std::move(*receipt));
    AppResult<SendOutcome> follow = co_await execute_turn(services.turn, *session, std::move(follow_turn));
    if (!follow) co_return std::unexpected(std::move(follow.error()));
    append(result.new_events, std::move(follow->new_events));
    result.turn = follow->turn;
    result.steps = follow->steps;
    result.reason = follow->reason;
    merge_final_text(result.final_text, std::move(follow->final_text));
  }
  // Asked after the last turn, since an event can be refused during any of them; a plain success
  // would hide that the session's record lacks it.
  if (const std::optional<std::string>& refused = persist.refusal())
    co_return std::unexpected(AppError{AppErrorKind::Io, *refused});
  co_return result;
}

boost::asio::awaitable<AppResult<SendOutcome>> drive(std::shared_ptr<const DriverServices> owned,
                                                     SessionSend send) {
  const DriverServices& services = *owned;
  const std::string id = send.session_id;
  // A user's message lifts the deletion mark, so the id can be used again, while a background
  // receipt is dropped. Testing before the lock spares a dropped receipt the wait behind a running
  // send.
  if (send.user_send) {
    std::lock_guard hold(services.turn.pending_deleted->lock);
    services.turn.pending_deleted->ids.erase(id);
  } else if (services.turn.pending_deleted->contains(id)) {
    emit_diagnostic(services.turn.diagnostic,
                    "[subagent] 后台回执丢弃：会话 " + id + " 已删除（墓碑在册，不复活）");
    co_return std::unexpected(not_found("session '" + id + "' 已删除，回执丢弃"));
  }
  const std::shared_ptr<base::AsyncMutex> mutex = services.turn.session_locks->session_lock(id);
  // The wait suspends the coroutine, not its thread. held is declared before registration and so
  // destroyed after it: the next send of this session goes on only when this one has left the
  // maps.
  base::AsyncLock held = co_await mutex->lock();

  // One token serves the whole call: the map of running turns, the attachment readers, the
  // persisting listener and each turn all receive it.
  const CancelToken token;
  CallRegistration registration(services, id, token);
  const std::optional<PolicyOverride> policy = session_policy_override(*services.turn.store, id);

  AppResult<std::shared_ptr<Conversation>> opened = open_session(services, send);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<Conversation> session = *opened;
  if (services.turn.bus)
    add_event_listener(session->log, publish_event_listener(id, services.turn.bus->sender()));
  // The page hears once a turn when the session's record waits for the disk; an event that can be
  // neither written nor held stops the turn, and the send answers why.
  std::optional<BusSender> notices;
  if (services.turn.bus) notices = services.turn.bus->sender();
  const std::shared_ptr<PersistEventListener> persist = persist_event_listener(
      id, services.turn.store, services.turn.pending_deleted, std::move(notices), token);
  add_event_listener(session->log, persist);
  const base::Executor strand = co_await boost::asio::this_coro::executor;
  // Registered only after the listeners are attached, so an event injected through the live log
  // reaches them like the turn's own. The executor here is the strand run_session_turn made, since
  // drive is awaited on it.
  registration.live(strand, session);

  AppResult<SendOutcome> outcome = co_await turns_of_send(services, send, token, session, *persist, policy);
  // A send whose events were held and whose metadata then waits too (or a later write failed)
  // says what became of them: they are held and written once they can be, so nothing need be sent
  // again. Its events written, the turn is stored; the page hears once when only the session's
  // metadata waits for the disk.
  const std::optional<base::Error> meta_waits = services.turn.store->meta_waits(id);
  // For example, held events with waiting metadata turn a completed outcome into an Io error
  // carrying the notice, whereas a NotFound error keeps its own words. A refusal is excluded
  // because the notice speaks of a later write, which a refused event does not get.
  if (!persist->refusal() && persist->held_cause() &&
      (outcome ? meta_waits.has_value() : outcome.error().kind == AppErrorKind::Io))
    co_return std::unexpected(AppError{AppErrorKind::Io, held_record_notice(*persist->held_cause())});
  if (outcome && !persist->held_cause() && meta_waits && services.turn.bus)
    send_store_notice(services.turn.bus->sender(), id, held_meta_notice(*meta_waits));
  co_return outcome;
}

}  // namespace turn_driver_detail

std::optional<std::string> take_queued_receipt(PendingReceipts& receipts, std::string_view session_id) {
  std::lock_guard hold(receipts.lock);
  const auto found = receipts.queues.find(session_id);
  if (found == receipts.queues.end() || found->second.empty()) return std::nullopt;
  std::string text = std::move(found->second.front());
  found->second.pop_front();
  return text;
}

void LiveLogs::put(std::string session_id, Entry entry) {
  std::lock_guard hold(lock_);
  entries_.insert_or_assign(std::move(session_id), std::move(entry));
}

void LiveLogs::remove(std::string_view session_id, const std::shared_ptr<Conversation>& session) {
  std::lock_guard hold(lock_);
  const auto found = entries_.find(session_id);
  // The entry goes only while it still belongs to this Conversation, so a late removal cannot take
  // out one put since by another call.
  if (found != entries_.end() && found->second.session.lock() == session) entries_.erase(found);
}

std::optional<LiveLogs::Entry> LiveLogs::find(std::string_view session_id) const {
  std::lock_guard hold(lock_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return std::nullopt;
  // The copy does not keep the Conversation alive: the caller must lock the weak pointer and
  // expect null once the call is over.
  return found->second;
}

bool context_needs_compaction(std::uint64_t context_tokens, std::uint64_t input_tokens,
                              const ModelLimits& limits) {
  const std::uint64_t usable = usable_context_window(limits.context_window, limits.max_output_tokens);
  // Adding as doubles avoids the wrap-around of an unsigned sum. With a usable window of 100000
  // tokens the limit is 85000: 80000 in context plus 5000 of input reach it, plus 4000 do not. A
  // usable window of 0 makes the answer true for any estimate.
  return static_cast<double>(context_tokens) + static_cast<double>(input_tokens) >=
         kCompactionThreshold * static_cast<double>(usable);
}

boost::asio::awaitable<std::vector<SessionEvent>> pre_turn_maintenance(const DriverServices& services,
                                                                       EventLog& log, std::string text) {
  std::vector<SessionEvent> pushed;
  // With the switch off, pruning is skipped as well as compaction.
  if (services.auto_compact && !services.auto_compact()) co_return pushed;
  std::vector<std::string> prune = select_tool_outputs_to_prune(log.events);
  if (!prune.empty()) pushed.push_back(push_event(log, EventKind::ToolOutputsPruned{std::move(prune)}));

  const ModelLimits limits = services.context.model_limits ? services.context.model_limits() : ModelLimits{};
  // Estimated once the pruning event is in the log, so that pruning alone can make a compaction
  // unnecessary.
  const std::uint64_t used = context_tokens(services.context, log.events);
  if (context_needs_compaction(used, estimate_tokens(text), limits)) {
    std::optional<std::string> no_focus;
    CompactionResult compacted =
        co_await run_compaction(services.compaction, log, CompactReason::AutoThreshold, std::move(no_focus));
    turn_driver_detail::append(pushed, std::move(compacted.events));
  }
  co_return pushed;
}

boost::asio::awaitable<AppResult<SendOutcome>> run_session_turn(
    std::shared_ptr<const DriverServices> services, SessionSend send) {
  const base::Executor executor = co_await boost::asio::this_coro::executor;
  // A strand for each call keeps its handlers from running at the same time on a pool of several
  // threads. It does not order two sends of one session; the session lock in drive does.
  const base::Executor strand = boost::asio::make_strand(executor);
  AppResult<SendOutcome> result =
      co_await base::await_on(strand, turn_driver_detail::drive(std::move(services), std::move(send)));
  co_return result;
}

}  // namespace agent::app
