// The agent sessions on disk: below `<data>/sessions`, one directory per session id holding the
// event log (log.jsonl, one event per line, only ever appended, each append all or nothing) and the
// metadata (meta.json, replaced whole). No cache of what is on disk: every operation goes to the
// file system and blocks, so callers on the runtime reach it through base::run_blocking. A load or a
// window read takes at most the log's last 64 MiB, whatever its length; a longer log's earlier lines
// stay on disk unread, a diagnostic line says so (once for each length the log is read at) and a
// window shows a note in their place, counted as the first line; a load then begins at the first
// turn the part read holds. A line an append left cut short (a crash, a kill) is skipped wherever
// it stands; any other line that is not UTF-8 text makes the log damaged and fails the read.
//
// Appends go through the folder's SessionAppends: a batch the disk did not take may be held in
// memory (append_or_hold) and is then written before anything later of its session; loads and
// window reads take the held events after the log's, as if they were its last lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/sessions/session_appends.hpp"
#include "agent/app/sessions/session_meta.hpp"
#include "agent/core/event_log.hpp"

namespace agent::app {

// A whole session: its events ordered by seq in a log without listeners whose last_seq is the
// largest seq loaded, and the system text of its metadata.
struct LoadedSession {
  std::string id;
  EventLog log;
  std::optional<std::string> system;
};

// A stretch of a session's log. `total` counts the non-blank lines, `start` is the index of the
// window's first line among them; `events` are the window's readable lines in file order.
struct EventWindow {
  std::vector<SessionEvent> events;
  std::optional<std::string> title;
  std::uint64_t total = 0;
  std::uint64_t start = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The whole batch goes into the log with one write; an empty batch touches nothing.
  virtual AppResult<void> append_events(std::string_view id, const std::vector<SessionEvent>& events) = 0;
  // The same, except that a batch the log cannot take now (the disk full, a write refused) is held
  // in memory and written, in order, before any later batch of the session; it fails only for what
  // holding cannot mend (an id refused, a batch past the bound of what may be held). This one holds
  // nothing: it answers append_events' failure; a store that can hold does.
  virtual AppResult<AppendOutcome> append_or_hold(std::string_view id,
                                                  const std::vector<SessionEvent>& events);
  virtual AppResult<LoadedSession> load_session(std::string_view id) = 0;
  // The `limit` lines before line `before` (both count non-blank lines of the part read); only
  // those are parsed.
  virtual AppResult<EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                                   std::optional<std::uint64_t> before) = 0;
  // Listed sessions, the most recently updated first; sub-agent sessions are never listed, nor a
  // folder with neither metadata nor a log. A session whose metadata file does not read (damaged,
  // unreadable) or is gone beside its log is listed without it, so that it can still be opened: its
  // id, the record's values for absent members, and as its times the last change of its log.
  virtual AppResult<std::vector<SessionMeta>> list_sessions() = 0;
  // The metadata of the listed session of that id, as list_sessions holds it; nothing when it
  // lists none (no such session, a sub-agent session, metadata missing). This one reads the whole
  // listing; a store that can read one session's entry alone does so.
  virtual AppResult<std::optional<SessionMeta>> listed_meta(std::string_view id);
  // The session's metadata, its `id` the one asked for whatever the file names (a folder copied
  // whole names the session it was copied from).
  virtual AppResult<std::optional<SessionMeta>> load_meta(std::string_view id) = 0;
  virtual AppResult<void> save_meta(const SessionMeta& meta) = 0;
  // The same, except that metadata the disk does not take now is held in memory (read in place of
  // the file meanwhile) and written once it can be; it fails only for what holding cannot mend.
  // This one holds nothing: it answers save_meta's failure; a store that can hold does.
  virtual AppResult<AppendOutcome> save_meta_or_hold(const SessionMeta& meta);
  // Why the session's metadata waits in memory; none when it does not.
  virtual std::optional<base::Error> meta_waits(std::string_view) { return std::nullopt; }
  // A session that does not exist is deleted already.
  virtual AppResult<void> delete_session(std::string_view id) = 0;
  // The session's directory when the id is legal; it need not exist.
  virtual std::optional<std::filesystem::path> session_path(std::string_view id) = 0;
};

// The system's bound on a folder's name, in bytes.
inline constexpr std::size_t kFolderNameMaxBytes = 255;
// The longest id of a session a request brings into existence, in bytes: room for every id the
// application makes, well within the system's bound.
inline constexpr std::size_t kSessionIdMaxBytes = 128;

// Refuses ids that cannot name a session directory (also the device names of other systems, so
// that a data directory carried between systems keeps working): BadRequest "illegal session id '<id>'";
// and, in Chinese, an id past kFolderNameMaxBytes. Nothing touches the disk before it.
AppResult<void> check_session_id(std::string_view id);

// BadRequest "会话 id 过长：至多 <bound> 字节，收到 <n>".
AppError session_id_too_long(std::string_view id, std::size_t bound);

// The rules for the id of a session a request brings into existence: check_session_id's, and, in
// Chinese, an id past kSessionIdMaxBytes or holding a character that the drawing rule
// (base::show_unseen_chars) would show as its code. Sessions stored before keep their ids.
AppResult<void> check_new_session_id(std::string_view id);

class FileSessionStore final : public SessionStore {
 public:
  AppResult<void> append_events(std::string_view id, const std::vector<SessionEvent>& events) override;
  AppResult<AppendOutcome> append_or_hold(std::string_view id,
                                          const std::vector<SessionEvent>& events) override;
  AppResult<LoadedSession> load_session(std::string_view id) override;
  AppResult<EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                           std::optional<std::uint64_t> before) override;
  AppResult<std::vector<SessionMeta>> list_sessions() override;
  AppResult<std::optional<SessionMeta>> listed_meta(std::string_view id) override;
  AppResult<std::optional<SessionMeta>> load_meta(std::string_view id) override;
  AppResult<void> save_meta(const SessionMeta& meta) override;
  AppResult<AppendOutcome> save_meta_or_hold(const SessionMeta& meta) override;
  std::optional<base::Error> meta_waits(std::string_view id) override;
  AppResult<void> delete_session(std::string_view id) override;
  std::optional<std::filesystem::path> session_path(std::string_view id) override;

  // The expert id of the session's persona ("expert:<id>"); nothing for any other persona, for
  // none, for missing or unreadable metadata.
  std::optional<std::string> session_expert_persona(std::string_view id);

  // Tries once to write what every session of the folder holds; the sessions that still hold.
  std::vector<HeldReport> flush_held();
  // The bytes the folder's sessions hold in memory together.
  std::size_t held_bytes();
  // Called after each append that held its batch (to try again later); set before the store is used.
  void set_on_held(std::function<void()> on_held);
  // Called with a session's id and what to tell its page when events of it larger than the whole
  // disk were given up (the folder's appends call the last one set over it).
  void set_on_given_up(std::function<void(const std::string&, const std::string&)> tell) {
    appends_->set_on_given_up(std::move(tell));
  }

 private:
  FileSessionStore(std::filesystem::path data_dir, std::shared_ptr<SessionAppends> appends)
      : data_dir_(std::move(data_dir)), appends_(std::move(appends)) {}
  friend AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir,
                                                                 std::size_t held_limit);
  AppResult<std::filesystem::path> session_dir(std::string_view id) const;
  AppResult<AppendOutcome> append_batch(std::string_view id, const std::vector<SessionEvent>& events,
                                        SessionAppends::OnFailure on_failure);
  AppResult<LoadedSession> load_with_held(std::string_view id, const std::filesystem::path& dir,
                                          const std::vector<std::string_view>& held);
  // The session's metadata: what it holds in memory, else its file's.
  std::optional<SessionMeta> current_meta(std::string_view id, const std::filesystem::path& dir);
  AppResult<EventWindow> window_with_held(std::string_view id, const std::filesystem::path& dir,
                                          std::optional<std::uint64_t> limit,
                                          std::optional<std::uint64_t> before,
                                          const std::vector<std::string_view>& held);
  // Writes `line`, the report of a read bounded to the log's tail, unless it was written for this
  // session's log at this length already.
  void report_bounded_read(std::string_view id, std::uint64_t size, const std::string& line);

  std::filesystem::path data_dir_;
  std::shared_ptr<SessionAppends> appends_;  // the appends of <data>/sessions, shared with any store over it
  std::mutex on_held_lock_;                  // guards on_held_
  std::function<void()> on_held_;
  std::mutex reported_lock_;                                       // guards reported_sizes_
  std::unordered_map<std::string, std::uint64_t> reported_sizes_;  // the length each long log was reported at
};

// The store over `<data>`; creates `<data>/sessions` (an Io error when it cannot). What each of
// its sessions holds in memory stays within `held_limit` bytes.
AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir,
                                                        std::size_t held_limit = kHeldEventsLimit);

// Reads a metadata file; a missing, unreadable or damaged file is no metadata (the last two with a
// "[store] " line on standard error).
std::optional<SessionMeta> read_meta_file(const std::filesystem::path& path);

// Writes one diagnostic line (the text and a line feed) to standard error with one write.
void store_diagnostic(std::string_view text);

}  // namespace agent::app
