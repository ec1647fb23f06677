// Writing and reading session events. The kinds are described once, on the record codec; the event
// object itself (seq, ts, kind and the kind's members side by side, in any order) is read here, so
// that the kind's members are read straight from the text whenever `kind` comes first, and every
// failure inside a member's value names the member.
#include "agent/core/session_event.hpp"

#include <array>
#include <bitset>
#include <span>

#include "agent/core/event_time.hpp"
#include "base/json_enum.hpp"
#include "base/json_release.hpp"

namespace agent::session_event_detail {

namespace json = base::json;
using base::JsonError;
using base::JsonFound;
using base::JsonReader;
using base::JsonWriter;
namespace kind = event_kind;

// One more than the reader's own budget: the event object and 127 levels inside it.
constexpr int kEventNestingBudget = JsonReader::kNestingBudget + 1;
// Shared by the wrong-type and the bad-text errors of `ts`, in both the text and the tree reader,
// so the two ways of reading describe the expected form in the same words.
constexpr const char* kTimeExpected = "an RFC 3339 date and time";

// Every call returns the one static table, so the pointers that Reading keeps into it stay valid
// for the whole read.
const json::TaggedEnumSpec& kinds() { return json_spec(std::type_identity<EventKind>{}); }

// Only the message changes; the rest of the error is passed on. Prefixes stack with the outermost
// in front: naming an error "b" and then "a" gives "a: b: ...".
JsonError named(std::string_view key, JsonError error) {
  error.message = std::string(key) + ": " + error.message;
  return error;
}

// For use right after a read through `r` has failed: it takes the error the reader holds and puts
// it back with the member's name in front.
bool fail_named(JsonReader& r, std::string_view key) { return r.fail(named(key, r.take_error())); }

// One event being read. The members it buffers go without allocating however the read ends.
struct Reading {
  // The event is filled in place, not built aside, so it must outlive this object, and a read that
  // fails leaves it partly filled.
  explicit Reading(SessionEvent& e) : event(e) {}
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    base::release_json(rest);
    for (auto& member : early) base::release_json(member.second);
  }
  SessionEvent& event;
  // The two flags catch a second `seq` or `ts` while reading, and let settle tell an absent member
  // from one whose value is zero.
  bool seq_seen = false;
  bool ts_seen = false;
  // Null until `kind` has been read, so it also serves as the seen flag of `kind` and decides
  // whether a member can be read at once or has to wait.
  const json::VariantSpec* variant = nullptr;
  // Points at the kind's struct inside `event.kind`. Emplacing another kind would leave it
  // dangling; the duplicate check on `kind` is what prevents that.
  void* fields = nullptr;
  // Indexed by the member's position in the record of `variant`, so the bits mean nothing before
  // the kind is known.
  std::bitset<json::RecordSpec::kMaxMembers> seen;
  Json rest;                                        // the members of a flattened decision
  std::vector<std::pair<std::string, Json>> early;  // the kind's members met before `kind`
};

// To be called once per event, with an index taken from the tag values. The same index picks the
// variant, so both lists must stand in the same order. Whatever `event.kind` held before is
// replaced.
void start_kind(Reading& st, std::size_t index) {
  st.variant = &kinds().variants[index];
  st.fields = st.variant->emplace(&st.event.kind);
  // An empty object rather than null, so that settle hands the flattened decoder an object even
  // when no unknown member turned up.
  if (st.variant->record().has_flatten) st.rest = Json(Json::value_t::object);
}

// A member of the kind from a buffered value. Unknown members are dropped (or kept for a
// flattened decision).
bool read_field_value(Reading& st, const std::string& key, const Json& value, json::Source source,
                      JsonError& error) {
  // Needs start_kind to have run, since both `variant` and `fields` are used without a check.
  const json::RecordSpec& rec = st.variant->record();
  const int i = rec.find(key);
  if (i < 0) {
    // An unknown member is no error. In a `note`, an extra `"x": 1` is passed over; in a
    // `guard_decision` it lands in `rest` and is judged with the decision in settle.
    if (!rec.has_flatten) return true;
    // The key is copied before the value: a copy that fails leaves no value to the library.
    std::string name(key);
    json::append_member(st.rest, std::move(name), json::copied_value(value));
    return true;
  }
  const json::MemberSpec& m = rec.members[static_cast<std::size_t>(i)];
  // A repeated member is refused even when both values are equal. Unknown members have no bit and
  // are not checked here.
  if (st.seen[static_cast<std::size_t>(i)]) {
    error = JsonError::duplicate_field(m.key);
    return false;
  }
  st.seen[static_cast<std::size_t>(i)] = true;
  json::ValueCtx ctx{source, {}};
  // `m.in` turns the struct's address into the member's, so the value is written straight into the
  // event.
  if (m.ops->read_value(*m.ops, ctx, value, m.in(st.fields))) return true;
  error = named(m.key, std::move(ctx.error));
  return false;
}

// A member of the kind from the text, after its key.
bool read_field_text(JsonReader& r, Reading& st, std::string_view key) {
  // Entered with the key read and the colon still ahead; each branch below has to parse the colon
  // itself before it touches the value.
  const json::RecordSpec& rec = st.variant->record();
  const int i = rec.find(key);
  if (i < 0) {
    // The key is a view handed out by the reader, so it is copied before the reader moves on to
    // the value. The known members below use `m.key` from the static table instead.
    std::string name(key);
    Json value;  // read whole, so that the nesting budget holds for it as well
    base::ReleaseJsonOnExit release_value(value);
    if (!r.parse_colon() || !r.read_content(value)) return false;
    if (rec.has_flatten) json::append_member(st.rest, std::move(name), std::move(value));
    return true;
  }
  const json::MemberSpec& m = rec.members[static_cast<std::size_t>(i)];
  // Checked before the colon and the value, so the second value of a repeated member is never read
  // into the event.
  if (st.seen[static_cast<std::size_t>(i)]) return r.fail(JsonError::duplicate_field(m.key));
  st.seen[static_cast<std::size_t>(i)] = true;
  if (!r.parse_colon()) return false;
  if (m.ops->kind == json::OpsKind::UnitEnum) {
    // Words take the same forms wherever the member stands: read them as buffered content.
    Json value;
    if (!r.read_content(value)) return false;
    json::ValueCtx ctx{json::Source::Content, {}};
    if (m.ops->read_value(*m.ops, ctx, value, m.in(st.fields))) return true;
    // The failure sits in `ctx`, not in the reader, so fail_named would find nothing to rename;
    // the message is named here and handed to the reader.
    return r.fail_here(named(m.key, std::move(ctx.error)).message);
  }
  // Here the decoder reports through the reader itself, so fail_named can take that error and add
  // the member's name.
  return m.ops->read_text(*m.ops, r, m.in(st.fields)) || fail_named(r, m.key);
}

// After the last member: what is missing, and the decision of a guard_decision.
bool settle(Reading& st, JsonError& error) {
  // The order of the checks decides which error is reported: `seq`, `ts`, `kind`, then the kind's
  // members in table order. `{"seq": 1}` is refused for the missing `ts`, although `kind` is
  // missing as well.
  if (!st.seq_seen) {
    error = JsonError::missing_field("seq");
    return false;
  }
  if (!st.ts_seen) {
    error = JsonError::missing_field("ts");
    return false;
  }
  if (!st.variant) {
    error = JsonError::missing_field("kind");
    return false;
  }
  const json::RecordSpec& rec = st.variant->record();
  for (std::size_t i = 0; i < rec.members.size(); ++i) {
    const json::MemberSpec& m = rec.members[i];
    // Only required members must have been seen. Another absent member keeps the value it got when
    // start_kind emplaced the struct.
    if (m.kind == json::MemberKind::Required && !st.seen[i]) {
      error = JsonError::missing_field(m.key);
      return false;
    }
    // The flattened decision can only be read now: its members may stand anywhere in the object,
    // so `rest` is complete only after the last one. Its error gets no name in front, as it has no
    // key of its own.
    if (m.kind != json::MemberKind::Flattened) continue;
    json::ValueCtx ctx{json::Source::Content, {}};
    if (!m.ops->read_value(*m.ops, ctx, st.rest, m.in(st.fields))) {
      error = std::move(ctx.error);
      return false;
    }
  }
  // `answers` and `values` are JSON objects.
  const Json* object = nullptr;
  const char* key = nullptr;
  // The two kinds exclude each other, so at most one object is picked; for other kinds `object`
  // stays null and the check below is passed over.
  if (auto* q = std::get_if<kind::QuestionResolved>(&st.event.kind)) {
    object = &q->answers;
    key = "answers";
  } else if (auto* f = std::get_if<kind::FormResolved>(&st.event.kind)) {
    object = &f->values;
    key = "values";
  }
  // This also looks at a value that was absent from the input and kept its default, so that
  // default has to be an object too.
  if (object && !object->is_object()) {
    error = named(key, JsonError::invalid_type(json::found_text(*object), "a map"));
    return false;
  }
  return true;
}

// Uses the common decoder for unsigned 64-bit numbers, so `seq` follows the same rules as other
// such members. The error stays in the reader for the caller to name.
bool read_seq_text(JsonReader& r, std::uint64_t& out) {
  const json::ValueOps& ops = json::value_ops<std::uint64_t>();
  return ops.read_text(ops, r, &out);
}

bool read_ts_text(JsonReader& r, base::SystemTime& out) {
  const int c = r.peek_value();
  // No error is set here: the reader's own is left as it stands, and the caller adds "ts" to it.
  if (c == -1) return false;
  if (c != '"') return r.fail_invalid_type(kTimeExpected);
  // Steps over the opening quote, because parse_string starts with the first character after it.
  r.advance();
  std::string_view text;
  if (!r.parse_string(text)) return false;
  const auto time = parse_event_time(text);
  if (!time) return r.fail_here(JsonError::invalid_value(JsonFound::string(text), kTimeExpected).message);
  // Written only once the text has parsed, so a bad time leaves the old value in place.
  out = *time;
  return true;
}

// Sends each member to its place. With `{"text":"hi","seq":7,"kind":"note",...}`, `text` waits in
// `early`, `seq` goes straight into the event, and `kind` emplaces the note and then replays
// `text`; members after that are read directly.
bool read_members_text(JsonReader& r, Reading& st) {
  bool first = true;
  for (;;) {
    bool present;
    std::string_view key;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    if (key == "seq") {
      if (st.seq_seen) return r.fail(JsonError::duplicate_field("seq"));
      st.seq_seen = true;
      if (!r.parse_colon()) return false;
      if (!read_seq_text(r, st.event.seq)) return fail_named(r, "seq");
    } else if (key == "ts") {
      if (st.ts_seen) return r.fail(JsonError::duplicate_field("ts"));
      st.ts_seen = true;
      if (!r.parse_colon()) return false;
      if (!read_ts_text(r, st.event.ts)) return fail_named(r, "ts");
    } else if (key == "kind") {
      // A second `kind` must stop here: start_kind would replace the struct already being filled,
      // while `seen` still held the bits of the first.
      if (st.variant) return r.fail(JsonError::duplicate_field("kind"));
      std::size_t index = 0;
      if (!r.parse_colon()) return false;
      if (!json::read_identifier_text(r, kinds().tag_values, index)) return fail_named(r, "kind");
      start_kind(st, index);
      // Replayed in the order they came. Duplicates among them surface only now: with
      // `{"text":"a","text":"b","kind":"note"}` both values are buffered, and the second is
      // refused here.
      for (const auto& [name, value] : st.early) {
        JsonError error;
        if (!read_field_value(st, name, value, json::Source::Content, error)) return r.fail(std::move(error));
      }
      // Emptied without allocating, as the library's destructor of a member with children would.
      for (auto& member : st.early) base::release_json(member.second);
      // From here on `variant` is set, so nothing is added to `early` again.
      st.early.clear();
    } else if (st.variant) {
      if (!read_field_text(r, st, key)) return false;
    } else {
      // The kind is not known yet, so nothing can be said about this key; it is kept with its
      // value, and even an unknown one waits for the replay.
      std::string name(key);
      Json value;
      // A member the list could not take (memory ran out as it grew) goes without allocating.
      base::ReleaseJsonOnExit release_value(value);
      if (!r.parse_colon() || !r.read_content(value)) return false;
      st.early.emplace_back(std::move(name), std::move(value));
    }
  }
  JsonError error;
  // Runs before the caller finishes the object with end_map, so a missing member is reported
  // before anything wrong at or after the end of the object.
  if (!settle(st, error)) return r.fail(std::move(error));
  return true;
}

bool read_event_text(JsonReader& r, SessionEvent& out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '{') return r.fail_invalid_type("struct SessionEvent");
  if (!r.enter()) return false;
  Reading st(out);
  const bool ok = read_members_text(r, st);
  // Done on both outcomes, so the nesting level taken by enter is given back even when a member
  // failed.
  r.leave();
  return ok ? r.end_map() : r.fail_in_map();
}

// The whole object is at hand, so it is walked twice, first for `kind` and then for the rest, and
// `early` is never needed.
bool read_event_value(json::ValueCtx& ctx, const Json& in, SessionEvent& out) {
  if (!in.is_object()) return ctx.fail(JsonError::invalid_type(json::found_text(in), "struct SessionEvent"));
  Reading st(out);
  const auto& members = *in.get_ptr<const Json::object_t*>();
  // `kind` first, so that the kind's members can be read wherever they stand.
  for (const auto& [key, value] : members) {
    if (key != "kind") continue;
    if (st.variant) return ctx.fail(JsonError::duplicate_field("kind"));
    if (!value.is_string()) {
      return ctx.fail(named("kind", JsonError::invalid_type(json::found_text(value), "variant identifier")));
    }
    const auto& name = value.get_ref<const std::string&>();
    const int i = json::find_name(kinds().tag_values, name);
    // The error carries the list of known names along with the unknown one.
    if (i < 0) return ctx.fail(named("kind", JsonError::unknown_variant(name, kinds().tag_values)));
    start_kind(st, static_cast<std::size_t>(i));
  }
  for (const auto& [key, value] : members) {
    if (key == "seq") {
      if (st.seq_seen) return ctx.fail(JsonError::duplicate_field("seq"));
      st.seq_seen = true;
      const json::ValueOps& ops = json::value_ops<std::uint64_t>();
      // The decoder leaves its error in `ctx`; it is moved out, named and set again.
      if (!ops.read_value(ops, ctx, value, &out.seq)) return ctx.fail(named("seq", std::move(ctx.error)));
    } else if (key == "ts") {
      if (st.ts_seen) return ctx.fail(JsonError::duplicate_field("ts"));
      st.ts_seen = true;
      if (!value.is_string()) {
        return ctx.fail(named("ts", JsonError::invalid_type(json::found_text(value), kTimeExpected)));
      }
      const auto& text = value.get_ref<const std::string&>();
      const auto time = parse_event_time(text);
      if (!time)
        return ctx.fail(named("ts", JsonError::invalid_value(JsonFound::string(text), kTimeExpected)));
      out.ts = *time;
    } else if (key != "kind" && st.variant) {
      // The kind's members take the forms of buffered content, as in the text.
      if (!read_field_value(st, key, value, json::Source::Content, ctx.error)) return false;
    }
  }
  return settle(st, ctx.error);
}

// The codec table passes untyped pointers. The cast holds because this function is registered only
// in the table for SessionEvent, which is also true of the other adapters here.
bool ops_read_text(const json::ValueOps&, JsonReader& r, void* out) {
  return read_event_text(r, *static_cast<SessionEvent*>(out));
}

bool ops_read_value(const json::ValueOps&, json::ValueCtx& ctx, const Json& in, void* out) {
  return read_event_value(ctx, in, *static_cast<SessionEvent*>(out));
}

// The generic values of the event's kind (a tool's output, answers, a call's input) go without
// allocating, so that an event left part read when memory runs out is destroyed without allocating.
void ops_release(const json::ValueOps&, void* value) noexcept {
  // Only `kind` needs this; `seq` and `ts` hold no generic values.
  json::release_value(json::value_ops<EventKind>(), &static_cast<SessionEvent*>(value)->kind);
}

void ops_write(const json::ValueOps&, JsonWriter& w, const void* in) {
  write_session_event(w, *static_cast<const SessionEvent*>(in));
}

// Gives the key's position, or the number of keys when it is not in the list, so with five keys
// the second one gives 1 and an unknown one gives 5.
int field_id(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return static_cast<int>(keys.size());
}

}  // namespace agent::session_event_detail

namespace agent {

namespace json = base::json;
namespace event_detail = session_event_detail;

// Built on the first call and shared from then on; the language makes that first initialization
// safe across threads.
const json::TaggedEnumSpec& json_spec(std::type_identity<EventKind>) {
  using K = EventKind;
  // The entries must stand in the order of EventKind's alternatives, because writing and name()
  // pick an entry by the variant's index. A kind put in the wrong place would be written under
  // another's name. Only `guard_decision` has a flattened member, so it is the only kind that
  // keeps unknown members.
  static const json::TaggedEnumSpec spec = json::tagged_enum<EventKind>(
      "EventKind", "kind",
      json::struct_variant<K::TurnStarted>("turn_started", "TurnStarted",
                                           {json::field("turn", &K::TurnStarted::turn),
                                            json::field("user_input", &K::TurnStarted::user_input)}),
      json::struct_variant<K::UserMessage>("user_message", "UserMessage",
                                           {json::field("text", &K::UserMessage::text),
                                            json::field("images", &K::UserMessage::images).defaulted(),
                                            json::field("files", &K::UserMessage::files).defaulted()}),
      json::struct_variant<K::ModelMessage>(
          "model_message", "ModelMessage",
          {json::field("text", &K::ModelMessage::text),
           json::field("tool_calls", &K::ModelMessage::tool_calls).defaulted()}),
      json::struct_variant<K::Reasoning>("reasoning", "Reasoning",
                                         {json::field("text", &K::Reasoning::text).defaulted()}),
      json::struct_variant<K::ToolInvoked>("tool_invoked", "ToolInvoked",
                                           {json::field("call", &K::ToolInvoked::call)}),
      json::struct_variant<K::GuardDecision>(
          "guard_decision", "GuardDecision",
          {json::field("call_id", &K::GuardDecision::call_id), json::field("phase", &K::GuardDecision::phase),
           json::field("guard", &K::GuardDecision::guard), json::flatten(&K::GuardDecision::decision)}),
      json::struct_variant<K::ApprovalRequested>(
          "approval_requested", "ApprovalRequested",
          {json::field("call_id", &K::ApprovalRequested::call_id),
           json::field("tool", &K::ApprovalRequested::tool),
           json::field("reason", &K::ApprovalRequested::reason),
           json::field("summary", &K::ApprovalRequested::summary).defaulted(),
           json::field("group", &K::ApprovalRequested::group),
           json::field("full", &K::ApprovalRequested::full).defaulted().omit_if_default(),
           json::field("summary_marks", &K::ApprovalRequested::summary_marks).defaulted().omit_if_default(),
           json::field("full_marks", &K::ApprovalRequested::full_marks).defaulted().omit_if_default(),
           json::field("reason_marks", &K::ApprovalRequested::reason_marks).defaulted().omit_if_default()}),
      json::struct_variant<K::ApprovalResolved>("approval_resolved", "ApprovalResolved",
                                                {json::field("call_id", &K::ApprovalResolved::call_id),
                                                 json::field("approved", &K::ApprovalResolved::approved),
                                                 json::field("by", &K::ApprovalResolved::by)}),
      json::struct_variant<K::ToolResult>(
          "tool_result", "ToolResult",
          {json::field("call_id", &K::ToolResult::call_id), json::field("ok", &K::ToolResult::ok),
           json::field("output", &K::ToolResult::output)}),
      json::struct_variant<K::QuestionAsked>(
          "question_asked", "QuestionAsked",
          {json::field("request_id", &K::QuestionAsked::request_id),
           json::field("questions", &K::QuestionAsked::questions),
           json::field("call_id", &K::QuestionAsked::call_id).defaulted().omit_if_default()}),
      json::struct_variant<K::QuestionResolved>(
          "question_resolved", "QuestionResolved",
          {json::field("request_id", &K::QuestionResolved::request_id),
           json::field("answered", &K::QuestionResolved::answered),
           json::field("by", &K::QuestionResolved::by),
           json::field("answers", &K::QuestionResolved::answers).defaulted()}),
      json::struct_variant<K::FormAsked>(
          "form_asked", "FormAsked",
          {json::field("request_id", &K::FormAsked::request_id), json::field("form", &K::FormAsked::form),
           json::field("call_id", &K::FormAsked::call_id).defaulted().omit_if_default()}),
      json::struct_variant<K::FormResolved>(
          "form_resolved", "FormResolved",
          {json::field("request_id", &K::FormResolved::request_id),
           json::field("answered", &K::FormResolved::answered), json::field("by", &K::FormResolved::by),
           json::field("values", &K::FormResolved::values).defaulted()}),
      json::struct_variant<K::TurnEnded>(
          "turn_ended", "TurnEnded",
          {json::field("turn", &K::TurnEnded::turn), json::field("reason", &K::TurnEnded::reason),
           json::field("steps", &K::TurnEnded::steps), json::field("usage", &K::TurnEnded::usage)}),
      json::struct_variant<K::Compacted>(
          "compacted", "Compacted",
          {json::field("up_to_seq", &K::Compacted::up_to_seq), json::field("summary", &K::Compacted::summary),
           json::field("reason", &K::Compacted::reason)}),
      json::struct_variant<K::ToolOutputsPruned>("tool_outputs_pruned", "ToolOutputsPruned",
                                                 {json::field("call_ids", &K::ToolOutputsPruned::call_ids)}),
      json::struct_variant<K::Note>("note", "Note",
                                    {json::field("text", &K::Note::text),
                                     json::field("plan_mode", &K::Note::plan_mode).omit_if_default()}),
      json::struct_variant<K::McpStatusChanged>(
          "mcp_status_changed", "McpStatusChanged",
          {json::field("name", &K::McpStatusChanged::name),
           json::field("status", &K::McpStatusChanged::status),
           json::field("error", &K::McpStatusChanged::error),
           json::field("tools_count", &K::McpStatusChanged::tools_count),
           json::field("warnings", &K::McpStatusChanged::warnings).defaulted()}),
      json::struct_variant<K::SkillsChanged>("skills_changed", "SkillsChanged",
                                             {json::field("count", &K::SkillsChanged::count).defaulted()}),
      json::struct_variant<K::SessionTitleChanged>("session_title_changed", "SessionTitleChanged",
                                                   {json::field("title", &K::SessionTitleChanged::title)}));
  return spec;
}

const json::ValueOps& json_spec(std::type_identity<SessionEvent>) {
  // Filled in two steps: the braces set the two readers and the writer, and `release` is assigned
  // by name. The table never changes after the first call.
  static const json::ValueOps ops = [] {
    json::ValueOps o{&event_detail::ops_read_text, &event_detail::ops_read_value, &event_detail::ops_write};
    o.release = &event_detail::ops_release;
    return o;
  }();
  return ops;
}

const std::vector<std::string>& event_kind_names() { return event_detail::kinds().tag_values; }

// The view points into the static table, not into this object, so it stays valid after the event
// is gone.
std::string_view EventKind::name() const { return event_kind_names()[index()]; }

// `kind` is written before the kind's own members, which lets read_members_text read them straight
// from the text instead of buffering them.
void write_session_event(base::JsonWriter& w, const SessionEvent& event) {
  const auto& spec = event_detail::kinds();
  const json::VariantSpec& variant = spec.variants[event.kind.index()];
  std::string text;
  // Only room set aside for the time's text; a longer one would still fit, as the string grows.
  text.reserve(40);
  append_event_time(text, event.ts);
  w.begin_object();
  w.key("seq");
  w.unsigned_number(event.seq);
  w.key("ts");
  w.string(text);
  w.key("kind");
  w.string(variant.tag_value);
  // The members go into the same object, beside `kind`. The record and the active struct must
  // belong to the same alternative; both are taken from `event.kind`, so they agree.
  json::write_record_members(w, variant.record(), spec.active(&event.kind));
  w.end_object();
}

std::string write_session_event(const SessionEvent& event) {
  std::string out;
  // The writer appends to `out` and refers to it, so `out` has to be declared first.
  base::JsonWriter writer(out);
  write_session_event(writer, event);
  return out;
}

Json session_event_value(const SessionEvent& event) { return json::to_value(event); }

Json session_events_value(const std::vector<SessionEvent>& events) { return json::to_value(events); }

base::JsonResult<SessionEvent> read_session_event(std::string_view text) {
  base::JsonReader reader(text);
  // Has to be set before decoding starts. The event object uses up the extra level, which leaves
  // its members the reader's usual depth.
  reader.set_nesting_budget(event_detail::kEventNestingBudget);
  return json::decode_document<SessionEvent>(reader);
}

// Takes a tree that is already parsed, so no nesting budget is set here.
base::JsonResult<SessionEvent> decode_session_event_value(const Json& value) {
  return json::decode_value<SessionEvent>(value);
}

// `call_id` gives 0 and `group` 4, while a key outside the list gives 5. The numbers come from the
// order of the list, so moving an entry changes what callers get.
int approval_requested_event_field_id(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"call_id", "tool", "reason", "summary", "group"};
  return event_detail::field_id(kKeys, key);
}

// Numbered in the same way: `name` is 0, `warnings` is 4, and a key outside the list gives 5.
int mcp_status_changed_event_field_id(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"name", "status", "error", "tools_count",
                                                            "warnings"};
  return event_detail::field_id(kKeys, key);
}

}  // namespace agent
