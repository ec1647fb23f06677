// The agent sessions on disk: below `<data>/sessions`, one directory per session id holding the
// event log (log.jsonl, one event per line, only ever appended, each append all or nothing) and the
// metadata (meta.json, replaced whole). No cache of what is on disk: every operation goes to the
// file system and blocks, so callers on the runtime reach it through base::run_blocking. A load or a
// window read takes at most the log's last 64 MiB, whatever its length; a longer log's earlier lines
// stay on disk unread, a diagnostic line says so (once for each length the log is read at) and a
// window shows a note in their place, counted as the first line; a load then begins at the first
// turn the part read holds. A line an append left cut short (a crash, a kill) is skipped wherever
// it stands; any other line that is not UTF-8 text makes the log damaged and fails the read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/app/core/app_reply.hpp"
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
  virtual AppResult<LoadedSession> load_session(std::string_view id) = 0;
  // The `limit` lines before line `before` (both count non-blank lines of the part read); only
  // those are parsed.
  virtual AppResult<EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                                   std::optional<std::uint64_t> before) = 0;
  // Listed sessions, the most recently updated first; sub-agent sessions are never listed.
  virtual AppResult<std::vector<SessionMeta>> list_sessions() = 0;
  // The metadata of the listed session of that id, as list_sessions holds it; nothing when it
  // lists none (no such session, a sub-agent session, metadata missing or unreadable). This one
  // reads the whole listing; a store that can read one session's entry alone does so.
  virtual AppResult<std::optional<SessionMeta>> listed_meta(std::string_view id);
  virtual AppResult<std::optional<SessionMeta>> load_meta(std::string_view id) = 0;
  virtual AppResult<void> save_meta(const SessionMeta& meta) = 0;
  // A session that does not exist is deleted already.
  virtual AppResult<void> delete_session(std::string_view id) = 0;
  // The session's directory when the id is legal; it need not exist.
  virtual std::optional<std::filesystem::path> session_path(std::string_view id) = 0;
};

// Refuses ids that cannot name a session directory (also the device names of other systems, so
// that a data directory carried between systems keeps working): BadRequest "illegal session id '<id>'".
AppResult<void> check_session_id(std::string_view id);

class FileSessionStore final : public SessionStore {
 public:
  AppResult<void> append_events(std::string_view id, const std::vector<SessionEvent>& events) override;
  AppResult<LoadedSession> load_session(std::string_view id) override;
  AppResult<EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                           std::optional<std::uint64_t> before) override;
  AppResult<std::vector<SessionMeta>> list_sessions() override;
  AppResult<std::optional<SessionMeta>> listed_meta(std::string_view id) override;
  AppResult<std::optional<SessionMeta>> load_meta(std::string_view id) override;
  AppResult<void> save_meta(const SessionMeta& meta) override;
  AppResult<void> delete_session(std::string_view id) override;
  std::optional<std::filesystem::path> session_path(std::string_view id) override;

  // The expert id of the session's persona ("expert:<id>"); nothing for any other persona, for
  // none, for missing or unreadable metadata.
  std::optional<std::string> session_expert_persona(std::string_view id);

 private:
  explicit FileSessionStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  friend AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir);
  AppResult<std::filesystem::path> session_dir(std::string_view id) const;
  // Writes `line`, the report of a read bounded to the log's tail, unless it was written for this
  // session's log at this length already.
  void report_bounded_read(std::string_view id, std::uint64_t size, const std::string& line);

  std::filesystem::path data_dir_;
  std::mutex reported_lock_;                                       // guards reported_sizes_
  std::unordered_map<std::string, std::uint64_t> reported_sizes_;  // the length each long log was reported at
};

// The store over `<data>`; creates `<data>/sessions` (an Io error when it cannot).
AppResult<std::shared_ptr<FileSessionStore>> store_open(const std::filesystem::path& data_dir);

// Reads a metadata file; a missing, unreadable or damaged file is no metadata (the last two with a
// "[store] " line on standard error).
std::optional<SessionMeta> read_meta_file(const std::filesystem::path& path);

// Writes one diagnostic line (the text and a line feed) to standard error with one write.
void store_diagnostic(std::string_view text);

}  // namespace agent::app
