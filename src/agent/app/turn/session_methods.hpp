// The workbench's session methods beside the turn driver: creating a session (the id rules and the
// persona check), listing, reading a window of events, the session's directory, whether a turn
// runs, cancelling and deleting a session with everything attached to it, the messaging
// assistant's session, serving an attachment file, and the approval policy a session's metadata
// overrides. All of them are synchronous and block on the store; only delete_session waits (at most
// the lock wait) for the session's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/sessions/session_lock.hpp"
#include "agent/app/turn/turn_driver.hpp"
#include "agent/core/pending_questions.hpp"
#include "agent/tools/task_hub.hpp"
#include "base/bytes.hpp"

namespace agent::app {

inline constexpr std::string_view kAssistantSessionId = "im-assistant";
inline constexpr std::chrono::milliseconds kDeleteLockWait{500};
inline constexpr std::chrono::milliseconds kDeleteLockRetry{5};

// What bringing a session into existence reads.
struct SessionCreation {
  std::shared_ptr<SessionStore> store;  // required
  std::optional<std::string> system;    // the application's system default
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::function<base::SystemTime()> clock;  // empty: the system clock
  // The persona's profile name in the new session's scope; none when it is not found (or the
  // application has no such registry); a lookup failure is the error. Empty: nothing is found.
  std::function<AppResult<std::optional<std::string>>(const PersonaRef&, std::string_view session_id)>
      persona_name;
};

// A persona a session is bound to, as its "expert:<id>" or "team:<id>" text names it.
struct SummonedPersona {
  PersonaRef ref;
  std::string name;  // the profile's name in the session's scope
};

// The persona `text` names, found in the scope of `session_id`: "人设「…」无效：须为 expert:<id> 或
// team:<id>" for a text that names none, "专家「id」不存在或档案无效，无法召唤" (团队 for a team) for
// one that is not found; a lookup failure is the error.
AppResult<SummonedPersona> summon_persona(const SessionCreation& creation, std::string_view text,
                                          std::string_view session_id);

// The beginning of the ids of the messaging side's sessions: only open_assistant_session makes one.
inline constexpr std::string_view kImSessionPrefix = "im-";

// Refuses, in Chinese, a request that would bring into existence a session (one that exists
// already passes) whose id breaks check_new_session_id, or begins with kImSessionPrefix: such a
// session runs as the messaging side's assistant, unattended. The store's failure is the error.
AppResult<void> refuse_new_session_id(SessionStore& store, std::string_view id);

// The id, after the id rules; an existing session is left as it is, persona or not. A new one gets
// its metadata (with the persona's name as title) and nothing else; a new one whose id
// refuse_new_session_id refuses is not made.
AppResult<std::string> create_session(const SessionCreation& creation, std::string id,
                                      std::optional<std::string> persona);

// The full policy when the session's stored `policy_override` is exactly "full"; else none, also
// for an unknown session or a store failure.
std::optional<PolicyOverride> session_policy_override(SessionStore& store, std::string_view session_id);

struct SessionMethodServices {
  std::shared_ptr<SessionStore> store;                // required
  std::shared_ptr<ActiveTurns> active_turns;          // required
  std::shared_ptr<SessionLocks> session_locks;        // required
  std::shared_ptr<PendingDeleted> pending_deleted;    // required
  std::shared_ptr<PlanFlags> plan_flags;              // required
  std::shared_ptr<PendingReceipts> pending_receipts;  // required
  std::shared_ptr<ApprovalRegistry> approvals;
  std::optional<PendingQuestions> questions;
  std::shared_ptr<TaskHub> tasks;
  // The memory extraction's clean-up of a deleted session.
  std::function<void(std::string_view session_id)> memory_session_deleted;
  std::optional<std::filesystem::path> data_root;  // holds data/attachments/<id>
  SessionCreation creation;                        // for the assistant's session
  DiagnosticSink warning;                          // the attachment clean-up's warning; empty: the log
  std::chrono::milliseconds delete_lock_wait = kDeleteLockWait;
};

// {"sessions": [SessionMeta…]}.
AppResult<Json> list_sessions_json(const SessionMethodServices& services);
// {"events","total","start","title"}; positions count lines of the log, not sequence numbers.
AppResult<Json> get_events(const SessionMethodServices& services, std::string_view session_id,
                           std::optional<std::uint64_t> limit, std::optional<std::uint64_t> before);
// {"session_id","path"}, the path null when the store refuses the id.
Json get_session_path(const SessionMethodServices& services, std::string_view session_id);
bool turn_active(const SessionMethodServices& services, std::string_view session_id);
// Cancels the session's approvals, questions and sub-agent tasks (and their children's approvals and
// questions), then its running turn; true when a turn was told to stop.
bool cancel_session(const SessionMethodServices& services, std::string_view session_id);
// Marks the session deleted and removes it with its queued results, memory job and attachments.
AppResult<std::string> delete_session(const SessionMethodServices& services, std::string_view session_id);
AppResult<std::string> open_assistant_session(const SessionMethodServices& services);

struct AttachmentFile {
  std::string mime;
  bool inline_image = false;
  base::Bytes bytes;
  bool operator==(const AttachmentFile&) const = default;
};

// A file of the session's attachment directory, named "attachments/<session id>/<file name>".
AppResult<AttachmentFile> read_attachment(const SessionMethodServices& services, std::string_view session_id,
                                          std::string_view path);

}  // namespace agent::app
