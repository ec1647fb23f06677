// The memory extraction after a turn: decides whether the conversation since the last extraction
// of a session deserves one, prepares the job (transcript, existing facts, model) and starts a
// background run, queues the job behind the session's running one, or drops it. One slot per
// session remembers how far the session has been examined (its cursor).
//
// Locking: the slots are guarded by "memory extraction lock", held only to read or change a slot,
// never while the store is read, files are scanned or a run works.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/sessions/session_store.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/core/turn_scope.hpp"
#include "base/async.hpp"

namespace agent::app {

// Events of the session read when a job is built, counted from the end of its log.
inline constexpr std::uint64_t kExtractionEventWindow = 400;
// A user text counts when it has more characters than this once trimmed.
inline constexpr std::size_t kExtractionMinUserChars = 5;

// What one run is given.
struct ExtractionJob {
  std::string session_id;
  std::string workspace_id;  // names the memory directory
  std::string conversation;
  std::string existing_facts;
  std::shared_ptr<ChatModel> model;
  std::uint64_t from = 0;  // the slot's cursor when the job was built
  std::uint64_t to = 0;    // the last sequence number the turn passed
};

// The extraction state of one session.
struct ExtractionSlot {
  std::uint64_t cursor = 0;  // the highest sequence number already examined
  bool running = false;
  bool closed = false;                   // the session was deleted: no job is accepted
  std::optional<ExtractionJob> pending;  // waits for the running job; a newer one replaces it
  std::optional<CancelToken> cancel;     // of the run in progress
};

// How a run ended; `outcome` is the log line's outcome, absent when the run wrote no line.
struct ExtractionRunReport {
  std::string session_id;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::optional<std::string> outcome;
  bool succeeded = false;
};

struct ExtractionServices {
  std::optional<std::filesystem::path> data_root;  // the agent data directory
  std::shared_ptr<SessionStore> store;
  ToolRegistry tools;            // the agent's tools; a run takes its six file tools from here
  base::Executor runtime;        // where runs go
  base::Executor blocking_pool;  // where a run's file work goes
  // Told after every run, once its slot is updated (optional).
  std::function<void(const ExtractionRunReport&)> on_run_end;
};

// Shared by the scheduler and its runs.
struct ExtractionState {
  explicit ExtractionState(ExtractionServices given) : services(std::move(given)) {}

  const ExtractionServices services;
  std::mutex slots_lock;  // "memory extraction lock": guards slots
  std::map<std::string, ExtractionSlot, std::less<>> slots;
};

class MemoryExtraction {
 public:
  explicit MemoryExtraction(ExtractionServices services);

  // Called by the turn's wrap-up with the session, its workspace (bound, else current; none when
  // neither exists), the sequence number of the turn's last event, and the model of the active
  // provider (null when there is none). Does nothing without a data root or a workspace, while
  // config/memory.json switches the extraction off, when the cursor is not below `last_seq`, on a
  // store error or without a model. A window without a user text of more than 5 characters, one in
  // which the main agent wrote a fact itself, or one that gives no transcript only moves the
  // cursor. Otherwise the job starts a run, or waits behind the running one.
  //
  // Blocks on the store and the file system: call it from a blocking worker. Reports nothing.
  void run_memory_extraction(std::string_view session_id, const std::optional<std::string>& workspace_id,
                             std::uint64_t last_seq, std::shared_ptr<ChatModel> model);

  // The session is deleted: its slot accepts no job, its pending job is dropped and its run is
  // cancelled; an idle slot is forgotten.
  void session_deleted(std::string_view session_id);

  struct SlotView {
    std::uint64_t cursor = 0;
    bool running = false;
    bool closed = false;
    std::optional<std::uint64_t> pending_from;  // of the pending job
    std::optional<std::uint64_t> pending_to;
  };
  // A copy of the session's slot, absent when it has none.
  std::optional<SlotView> slot_view(std::string_view session_id) const;

 private:
  std::shared_ptr<ExtractionState> state_;
};

}  // namespace agent::app
