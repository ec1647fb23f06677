// The registry of running sub-agents: the late-bound handles a sub-agent run needs (the main agent,
// the completion injector, the event sink), the running sub-tasks of each parent session with their
// cancel tokens, the per-session cap on running sub-agents, and the background completion that runs a
// sub-agent apart and hands its receipt to the parent session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/event_log.hpp"
#include "agent/core/step_loop.hpp"

namespace agent {

inline constexpr std::size_t kMaxChildrenPerSession = 4;
inline constexpr std::size_t kSubagentTextChars = 20000;

// One running sub-task.
struct ActiveSubtask {
  std::string task_id;  // also the session id of the sub-agent's own log
  std::string description;
  std::string subagent_type;
  std::uint64_t started_at_ms = 0;
  bool background = false;
  CancelToken cancel;
};

// A listing row: the sub-task without its token.
struct SubtaskInfo {
  std::string task_id;
  std::string description;
  std::string subagent_type;
  std::uint64_t started_at_ms = 0;
  bool background = false;

  bool operator==(const SubtaskInfo&) const = default;
};

// The rows as the workbench lists them: "task_id", "description", "subagent_type", "background",
// "started_at_ms".
Json subtask_listing_json(const std::vector<SubtaskInfo>& rows);

// Feeds a receipt into the parent session; the awaitable ends when the delivery has.
using CompletionInjector =
    std::function<boost::asio::awaitable<void>(std::string parent_session_id, std::string receipt)>;
// Stores and publishes one event of a sub-agent's session.
using SubagentEventSink = std::function<void(const std::string& task_id, const std::string& parent_session_id,
                                             const SessionEvent& event)>;

// Relays every event of a sub-agent's log to the sink with the task and parent ids.
class SubagentEventContext final : public EventListener {
 public:
  SubagentEventContext(std::string task_id, std::string parent_session_id,
                       std::shared_ptr<const SubagentEventSink> sink)
      : task_id_(std::make_shared<const std::string>(std::move(task_id))),
        parent_session_id_(std::make_shared<const std::string>(std::move(parent_session_id))),
        sink_(std::move(sink)) {}
  void on_event(const SessionEvent& event) override { (*sink_)(*task_id_, *parent_session_id_, event); }

 private:
  std::shared_ptr<const std::string> task_id_;
  std::shared_ptr<const std::string> parent_session_id_;
  std::shared_ptr<const SubagentEventSink> sink_;
};

class TaskHub;

// One held running slot of a parent session; released once, by release() or on destruction.
class ChildSlot {
 public:
  ChildSlot() = default;
  ChildSlot(std::shared_ptr<TaskHub> hub, std::string parent)
      : hub_(std::move(hub)), parent_(std::move(parent)) {}
  ChildSlot(ChildSlot&& other) noexcept = default;
  ChildSlot& operator=(ChildSlot&& other) noexcept {
    if (this != &other) {
      release();
      hub_ = std::move(other.hub_);
      parent_ = std::move(other.parent_);
    }
    return *this;
  }
  ~ChildSlot() { release(); }
  void release();
  bool held() const { return hub_ != nullptr; }

 private:
  std::shared_ptr<TaskHub> hub_;
  std::string parent_;
};

// Created once (shared) by the application; handed to the task tool and the service methods.
class TaskHub : public std::enable_shared_from_this<TaskHub> {
 public:
  static std::shared_ptr<TaskHub> create(std::uint64_t max_depth);
  explicit TaskHub(std::uint64_t max_depth) : max_depth_(max_depth) {}

  std::uint64_t max_depth() const { return max_depth_; }

  // Late-bound slots: the first value stays, later ones are dropped.
  void set_agent(const std::shared_ptr<Agent>& agent);
  void set_completion_injector(CompletionInjector injector);
  void set_event_sink(SubagentEventSink sink);
  std::shared_ptr<Agent> agent() const;  // null when unset or gone
  std::shared_ptr<const CompletionInjector> completion_injector() const;
  std::shared_ptr<const SubagentEventSink> event_sink() const;

  void register_subtask(const std::string& parent, ActiveSubtask task);
  std::vector<SubtaskInfo> list(const std::string& parent) const;
  // Takes the parent's whole list out and cancels each token; the task ids in registration order.
  std::vector<std::string> cancel_all(const std::string& parent);
  // Removes the records of that id; the token is left alone.
  void unregister(const std::string& parent, const std::string& task_id);

  // None when the parent already holds kMaxChildrenPerSession slots.
  std::optional<ChildSlot> acquire_child_slot(const std::string& parent);
  std::size_t children(const std::string& parent) const;  // slots held now

  std::shared_ptr<SubagentEventContext> event_context(const std::string& task_id,
                                                      const std::string& parent) const;

 private:
  friend class ChildSlot;
  void release_child_slot(const std::string& parent);

  const std::uint64_t max_depth_;
  mutable std::mutex slots_lock_;
  std::weak_ptr<Agent> agent_;
  bool agent_set_ = false;
  std::shared_ptr<const CompletionInjector> injector_;
  std::shared_ptr<const SubagentEventSink> sink_;
  mutable std::mutex cancels_lock_;
  std::map<std::string, std::vector<ActiveSubtask>, std::less<>> cancels_;
  mutable std::mutex children_lock_;
  std::map<std::string, std::size_t, std::less<>> children_;
};

// More than 20000 characters: the first 20000 and "（已截断）"; otherwise unchanged.
std::string truncate_subagent_text(std::string text);

// <task_result id="…" state="…">…</task_result>, nothing escaped.
std::string task_result_receipt(std::string_view task_id, std::string_view state, std::string_view text);

// What a background run owns.
struct BackgroundRun {
  std::shared_ptr<TaskHub> hub;
  std::shared_ptr<Agent> subagent;
  CancelToken cancel;
  ChildSlot slot;
  std::shared_ptr<const CompletionInjector> injector;
  std::string parent_session_id;
  std::string task_id;
  std::string prompt;
  std::string system;
  std::vector<std::string> lineage;  // already ending with the sub-agent's type
  std::uint64_t caller_depth = 0;
  RootList roots;
  TurnScope caller_scope;  // the caller's lists, policy override, plan flag and identity
};

// The sub-agent's turn in a scope of its own; the final text (empty when none) or the agent error.
boost::asio::awaitable<std::expected<std::string, AgentError>> run_background_subagent(
    std::shared_ptr<Agent> subagent, std::shared_ptr<SubagentEventContext> events, std::string prompt,
    std::string system, CancelToken cancel, RootList roots, std::string task_id,
    std::string parent_session_id, std::vector<std::string> lineage, std::uint64_t caller_depth,
    TurnScope caller_scope);

// Runs the sub-agent as a task of its own, waits for it, unregisters it, delivers the receipt through
// the injector and releases the slot last.
boost::asio::awaitable<void> run_background_completion(BackgroundRun run);

// The scope of a sub-agent's run: the caller's values (without a model override) with depth + 1,
// the lineage, the parent session and the in-subtask flag.
TurnScope subagent_scope(const TurnScope& caller, std::uint64_t caller_depth,
                         std::vector<std::string> lineage, std::string parent_session_id);

}  // namespace agent
