// Session events: what happened (one of twenty kinds, each with its fields), its number in the
// session's log and when. One JSON form, written by write_session_event and read back by
// read_session_event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/form_records.hpp"
#include "agent/core/policy_enums.hpp"
#include "agent/core/records.hpp"
#include "base/clock.hpp"

namespace agent {

// The kinds, in their fixed order. Each is reached as EventKind::Name.
namespace event_kind {

struct TurnStarted {
  std::uint64_t turn = 0;
  std::string user_input;
  bool operator==(const TurnStarted&) const = default;
};
struct UserMessage {
  std::string text;
  std::vector<ImageRef> images;
  std::vector<FileRef> files;
  bool operator==(const UserMessage&) const = default;
};
struct ModelMessage {
  std::optional<std::string> text;
  std::vector<ToolCall> tool_calls;
  bool operator==(const ModelMessage&) const = default;
};
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct ToolInvoked {
  ToolCall call;
  bool operator==(const ToolInvoked&) const = default;
};
struct GuardDecision {
  std::string call_id;
  GuardPhase phase = GuardPhase::PreExecute;
  std::string guard;
  agent::GuardDecision decision;  // its members follow `guard` in the same object
  bool operator==(const GuardDecision&) const = default;
};
struct ApprovalRequested {
  std::string call_id;
  std::string tool;
  std::string reason;
  std::string summary;
  std::optional<std::string> group;
  std::string full;  // the whole text, drawn as the summary is, when the summary does not show all of it
  // [[start, end, kind], …] (kind 0 a code, 1 a notice): where the drawing's codes and notices stand in the summary,
  // the whole text and the reason (base::marks_value); null in a record from before them.
  Json summary_marks = nullptr;
  Json full_marks = nullptr;
  Json reason_marks = nullptr;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
  std::string call_id;
  bool approved = false;
  std::string by;
  bool operator==(const ApprovalResolved&) const = default;
};
struct ToolResult {
  std::string call_id;
  bool ok = false;
  Json output;
  bool operator==(const ToolResult&) const = default;
};
struct QuestionAsked {
  std::string request_id;
  std::vector<AskQuestion> questions;
  std::string call_id = {};  // the call that asks; empty for a sub-agent's escalated question
  bool operator==(const QuestionAsked&) const = default;
};
struct QuestionResolved {
  std::string request_id;
  bool answered = false;
  std::string by;
  Json answers = Json::object();  // always a JSON object
  bool operator==(const QuestionResolved&) const = default;
};
struct FormAsked {
  std::string request_id;
  FormSpec form;
  std::string call_id = {};  // the call that shows the form
  bool operator==(const FormAsked&) const = default;
};
struct FormResolved {
  std::string request_id;
  bool answered = false;
  std::string by;
  Json values = Json::object();  // always a JSON object
  bool operator==(const FormResolved&) const = default;
};
struct TurnEnded {
  std::uint64_t turn = 0;
  TurnEndReason reason = TurnEndReason::Completed;
  std::uint64_t steps = 0;
  std::optional<ModelUsage> usage;
  bool operator==(const TurnEnded&) const = default;
};
struct Compacted {
  std::uint64_t up_to_seq = 0;
  std::string summary;
  CompactReason reason = CompactReason::AutoThreshold;
  bool operator==(const Compacted&) const = default;
};
struct ToolOutputsPruned {
  std::vector<std::string> call_ids;
  bool operator==(const ToolOutputsPruned&) const = default;
};
struct Note {
  std::string text;
  // Set on the notes that say plan mode changed: the mode from then on, for the pages' plan box.
  std::optional<bool> plan_mode = std::nullopt;
  bool operator==(const Note&) const = default;
};
struct McpStatusChanged {
  std::string name;
  std::string status;  // "disabled", "connecting", "connected", "failed", "needs_auth"
  std::optional<std::string> error;
  std::uint64_t tools_count = 0;
  std::vector<std::string> warnings;
  bool operator==(const McpStatusChanged&) const = default;
};
struct SkillsChanged {
  std::uint64_t count = 0;
  bool operator==(const SkillsChanged&) const = default;
};
struct SessionTitleChanged {
  std::string title;
  bool operator==(const SessionTitleChanged&) const = default;
};

}  // namespace event_kind

struct EventKind
    : std::variant<event_kind::TurnStarted, event_kind::UserMessage, event_kind::ModelMessage,
                   event_kind::Reasoning, event_kind::ToolInvoked, event_kind::GuardDecision,
                   event_kind::ApprovalRequested, event_kind::ApprovalResolved, event_kind::ToolResult,
                   event_kind::QuestionAsked, event_kind::QuestionResolved, event_kind::FormAsked,
                   event_kind::FormResolved, event_kind::TurnEnded, event_kind::Compacted,
                   event_kind::ToolOutputsPruned, event_kind::Note, event_kind::McpStatusChanged,
                   event_kind::SkillsChanged, event_kind::SessionTitleChanged> {
  using TurnStarted = event_kind::TurnStarted;
  using UserMessage = event_kind::UserMessage;
  using ModelMessage = event_kind::ModelMessage;
  using Reasoning = event_kind::Reasoning;
  using ToolInvoked = event_kind::ToolInvoked;
  using GuardDecision = event_kind::GuardDecision;
  using ApprovalRequested = event_kind::ApprovalRequested;
  using ApprovalResolved = event_kind::ApprovalResolved;
  using ToolResult = event_kind::ToolResult;
  using QuestionAsked = event_kind::QuestionAsked;
  using QuestionResolved = event_kind::QuestionResolved;
  using FormAsked = event_kind::FormAsked;
  using FormResolved = event_kind::FormResolved;
  using TurnEnded = event_kind::TurnEnded;
  using Compacted = event_kind::Compacted;
  using ToolOutputsPruned = event_kind::ToolOutputsPruned;
  using Note = event_kind::Note;
  using McpStatusChanged = event_kind::McpStatusChanged;
  using SkillsChanged = event_kind::SkillsChanged;
  using SessionTitleChanged = event_kind::SessionTitleChanged;
  using variant::variant;

  // The kind's name as written in `kind` ("turn_started", ...).
  std::string_view name() const;
};

struct SessionEvent {
  std::uint64_t seq = 0;  // 0 for the live notifications of the last three kinds
  base::SystemTime ts{};  // UTC, nanoseconds
  EventKind kind;

  bool operator==(const SessionEvent&) const = default;
};

// The twenty names in their fixed order.
const std::vector<std::string>& event_kind_names();

// One compact JSON object, without a line break: seq, ts, kind, then the kind's fields in order.
std::string write_session_event(const SessionEvent& event);
void write_session_event(base::JsonWriter& writer, const SessionEvent& event);

// The event as a JSON value, and a list of events as an array in list order: written out, the same
// bytes as write_session_event.
Json session_event_value(const SessionEvent& event);
Json session_events_value(const std::vector<SessionEvent>& events);

// One line of a log file (without its line break). Errors inside a member's value begin with the
// member's key ("seq: invalid value: ..."); objects nest at most 128 levels, the event included.
base::JsonResult<SessionEvent> read_session_event(std::string_view text);

// The same rules for an event held as a parsed value (a member of a larger document).
base::JsonResult<SessionEvent> decode_session_event_value(const Json& value);

// For records that hold events (lists of events in replies): the codec of the rules above.
const base::json::ValueOps& json_spec(std::type_identity<SessionEvent>);
const base::json::TaggedEnumSpec& json_spec(std::type_identity<EventKind>);

// Field positions of two kinds' keys, 0 to 4 in declaration order, 5 for a key the kind ignores.
int approval_requested_event_field_id(std::string_view key);
int mcp_status_changed_event_field_id(std::string_view key);

}  // namespace agent
