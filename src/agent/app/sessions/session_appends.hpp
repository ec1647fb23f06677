// The appends to the event logs of one sessions folder, and the events they could not write yet.
//
// Order. Appends of one session run one at a time, in the order they take its lock. An append
// that holds on failure keeps a batch the log could not take (the disk full, a write refused) in
// memory; every later append of that session first writes what is held, batch by batch in the
// order they came (each all or nothing, as it was handed in), and writes its own only once
// nothing is left: the log never holds an event without those before it. A read of a session
// takes its held events after the log's under the same lock, so that none is missed or seen twice
// while a held batch is being written.
//
// Bound. What each session holds (its events and its metadata) counts against the limit on its
// own, so that one session's large turns never stop another's, and all sessions together count
// against a multiple of it; a batch that would pass either is refused instead of held, and the
// caller decides what stops.
//
// Lifetime. What is held belongs to the folder, not to one store: a store opened again over the
// folder in the same process (the workbench started again) finds it and writes it. What is still
// held when the process ends is lost; a line on standard error then says so for each session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "base/result.hpp"

namespace agent::app {

// How much one session holds at most, in bytes of log lines and metadata.
inline constexpr std::size_t kHeldEventsLimit = std::size_t{32} << 20;
// And all of a folder's sessions together at most this many times that, so that many sessions
// held at once stay within the process's memory.
inline constexpr std::size_t kHeldSessionsTogether = 8;

// Events bound for one session's log as one append: their lines (each ended by a line feed) and
// the seqs of the first and the last; `seqs`, when given, holds the seq of each line in order.
struct EventBatch {
  std::string lines;
  std::size_t count = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::vector<std::uint64_t> seqs;
};

// What an append that may hold did with its batch.
struct AppendOutcome {
  bool held = false;  // kept in memory until a later append of the session writes it
  base::Error cause;  // when held: the failure of the write that was tried
};

// A session that still holds events after a try to write them.
struct HeldReport {
  std::string session_id;
  std::size_t events = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  base::Error cause;
  bool meta = false;  // the session's metadata is held too
};

// A held record's cause as the user reads it: "磁盘空间已满" for a full disk (without the advice
// to try again: nothing held need be sent again), else the failed write's own text.
std::string held_cause_text(const base::Error& cause);

class SessionAppends {
 public:
  enum class OnFailure { Fail, Hold };

  // The folder's one instance in this process, made on first use; `limit` becomes its bound.
  static std::shared_ptr<SessionAppends> of_folder(const std::filesystem::path& sessions_dir,
                                                   std::size_t limit);

  // Reports what is still held as lost.
  ~SessionAppends();
  SessionAppends(const SessionAppends&) = delete;
  SessionAppends& operator=(const SessionAppends&) = delete;

  // Appends the batch to the log of session `id` (an id already checked), after what the session
  // holds. With OnFailure::Fail a batch that cannot be written fails with the write's error and
  // nothing of it stays; with OnFailure::Hold it is held, unless it would pass the limit (an Io
  // error that says so; nothing of it stays either).
  AppResult<AppendOutcome> append(std::string_view id, EventBatch batch, OnFailure on_failure);

  // Calls `read` with the session's held lines in order (none when it holds nothing), its appends
  // waiting meanwhile; the views are valid during the call.
  void read_with_held(std::string_view id,
                      const std::function<void(const std::vector<std::string_view>&)>& read);

  // Lets go of what the session holds, after `remove` (which deletes its folder) succeeded; its
  // appends wait meanwhile.
  AppResult<void> drop(std::string_view id, const std::function<AppResult<void>()>& remove);

  // Writes `text` as the metadata of session `id` (an id already checked), in place of any the
  // session holds. With OnFailure::Fail metadata that cannot be written fails with the write's
  // error and what the session held stays held; with OnFailure::Hold it is held in place of the
  // older (within the limit, as events are), and written after the session's held events by the
  // next append or flush.
  AppResult<AppendOutcome> save_meta(std::string_view id, std::string text, OnFailure on_failure);
  // The metadata the session holds, when it holds any.
  std::optional<std::string> held_meta(std::string_view id);
  // The failure of the last write tried for the metadata the session holds, when it holds any.
  std::optional<base::Error> held_meta_cause(std::string_view id);
  // The sessions that hold metadata.
  std::vector<std::string> held_meta_ids();
  // Called with a session's id and what to tell its page when events of it larger than the whole
  // disk were given up (a note stands in their place); the last one set is called.
  void set_on_given_up(std::function<void(const std::string&, const std::string&)> tell);

  // Tries once to write what every session holds; the sessions that still hold events or
  // metadata.
  std::vector<HeldReport> flush_all();

  std::size_t held_bytes();

  // The line that says a session's held events are lost as the process ends.
  static std::string lost_at_exit_line(const HeldReport& report);

 private:
  struct Entry {
    std::mutex append_lock;  // "session append lock": one append or read at a time, held across its write
    std::deque<EventBatch> held;  // guarded by append_lock
    std::size_t bytes = 0;        // guarded by append_lock
    base::Error cause;            // guarded by append_lock: the failure of the last write tried
    bool told_given_up = false;   // guarded by append_lock: the page heard of events given up
  };

  SessionAppends(std::filesystem::path sessions_dir, std::size_t limit)
      : sessions_dir_(std::move(sessions_dir)), limit_(limit) {}

  std::shared_ptr<Entry> acquire(std::string_view id);
  // Gives the entry back; it goes when it holds nothing and nobody else has it.
  void release(std::string_view id, std::shared_ptr<Entry>& entry);
  // Writes one batch to the session's log, creating its folder when missing.
  base::Status write(std::string_view id, std::string_view lines) const;
  // Writes the session's metadata file, creating its folder when missing.
  base::Status write_meta(std::string_view id, std::string_view text) const;
  // Writes the held lines in order, one at a time, until one fails, then the held metadata; the
  // failure that stopped it.
  base::Status write_held(std::string_view id, Entry& entry);
  // Tells that `events` of the session were given up, when any were, once while it holds.
  void tell_given_up(std::string_view id, Entry& entry, std::size_t events);
  // Lets go of the session's held metadata; with held_lock_ taken.
  void forget_meta_locked(std::string_view id);
  // Counts `bytes` more held for session `id`, which holds `held` bytes of events now, when that
  // keeps the session within the limit and the folder within its own; else the bound passed.
  std::optional<std::size_t> reserve(std::string_view id, std::size_t held, std::size_t bytes);
  void unreserve(std::size_t bytes);
  HeldReport report_of(std::string_view id, const Entry& entry);

  const std::filesystem::path sessions_dir_;
  std::mutex held_lock_;  // "held events lock": guards entries_, metas_, total_ and limit_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  // The metadata each session holds and the failure of its last write; changed only by a holder
  // of the session's append lock, so that a write of it is never overtaken by an older one.
  struct HeldMeta {
    std::string text;
    base::Error cause;
  };
  std::map<std::string, HeldMeta, std::less<>> metas_;
  std::function<void(const std::string&, const std::string&)> on_given_up_;  // guarded by held_lock_
  std::size_t total_ = 0;  // bytes held by every entry together
  std::size_t limit_;
};

}  // namespace agent::app
