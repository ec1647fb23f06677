// What one turn of a session reads and changes of the agent application, handed in as plain
// handles (an absent handle is a service the application does not have), and what a turn is asked
// to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/models/model_slot.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/sessions/session_lock.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/app/sessions/session_title.hpp"
#include "agent/app/turn/system_prompt_inputs.hpp"
#include "agent/app/turn/turn_guard.hpp"
#include "agent/app/turn/turn_stream_sink.hpp"
#include "agent/core/step_loop.hpp"

namespace agent::app {

class HooksService;
class SkillsHub;
class WorkspaceRegistry;

// The background extraction of memories from a session's conversation after a turn.
class MemoryExtractionStart {
 public:
  virtual ~MemoryExtractionStart() = default;
  // Starts the extraction of the session's events up to `up_to_seq` and returns at once.
  virtual void run_memory_extraction(std::string session_id, std::optional<std::string> workspace_id,
                                     std::uint64_t up_to_seq) = 0;
};

struct TurnServices {
  std::shared_ptr<Agent> agent;  // the agent core; its model names sessions
  std::shared_ptr<SessionStore> store;
  std::optional<EventBus> bus;
  std::shared_ptr<ModelSlot> model_slot;
  std::shared_ptr<const PersonaResolver> personas;
  std::function<void()> team_registry_refresh;
  // What the session's system prompt is built from; absent: the turn has no system prompt.
  std::shared_ptr<const SystemPromptInputs> prompt;
  // The plug-in, user and trusted workspace hooks of SessionStart and UserPromptSubmit.
  std::shared_ptr<HooksService> hooks;
  // The plug-in market's reminder for the plug-ins the input names; empty without a market.
  std::function<std::optional<std::string>(std::string_view input)> plugin_reminder;
  std::shared_ptr<WorkspaceRegistry> workspaces;  // absent: workspaces are off and turns refused
  std::shared_ptr<const SkillsHub> skills;
  std::optional<std::filesystem::path> data_root;
  std::shared_ptr<PlanFlags> plan_flags;            // required
  std::shared_ptr<PendingDeleted> pending_deleted;  // required
  std::shared_ptr<SessionLocks> session_locks;      // required
  std::shared_ptr<MemoryExtractionStart> memory;
  std::function<base::SystemTime()> clock;  // empty: the system clock
  DiagnosticSink diagnostic;
  std::chrono::steady_clock::duration title_deadline = kTitleDeadline;
};

// Handed to the agent run unchanged.
struct TurnRunOptions {
  std::optional<PolicyOverride> policy;
  std::optional<TurnOrigin> origin;
  NextInput next_input;  // queued input of the session
};

struct TurnRequest {
  std::string input;  // as the turn driver prepared it
  std::optional<TurnAttachments> attachments;
  // The send's stream: made once per send, it is registered on the session's log once and serves
  // every run of the turn within that send.
  std::shared_ptr<TurnStreamSink> stream;
  CancelToken cancel;
  std::optional<CallerIdentity> request_context;
  TurnRunOptions run;
};

}  // namespace agent::app
