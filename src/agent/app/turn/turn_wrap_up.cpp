/*
 * Closes a turn in a fixed order: settle the outcome, take the plan switch out, append the closing
 * notes, copy the new events, write the metadata, then start the background jobs. The notes must
 * come before the copy, or the reply and the event count would miss them. Deletion is checked
 * twice, before the metadata is read and again just before it is written. A failed run still
 * passes through all of this, while a metadata read failure ends the work early with a normal
 * reply.
 */
#include "agent/app/turn/turn_wrap_up.hpp"

#include <boost/asio/co_spawn.hpp>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "agent/core/text_measure.hpp"
#include "base/background.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace turn_wrap_up_detail {

constexpr std::string_view kErrorNotePrefix = "⚠ 处理出错：";
constexpr std::string_view kPlanLeftNote = "计划模式已退出（计划已批准），进入实现阶段";
constexpr std::string_view kPlanEnteredNote = "计划模式已开启";

base::SystemTime now(const TurnServices& services) {
  return services.clock ? services.clock() : std::chrono::system_clock::now();
}

// The failed run as a visible turn end: the note, then turn_ended with reason "error".
TurnOutcome record_failure(Conversation& session, const AgentError& error, std::size_t start) {
  // The same text serves as the log's note and as the outcome's final text, so the reply shows
  // what the log shows.
  std::string note = std::string(kErrorNotePrefix) + error.display();
  // The number of the turn the run started, when it started one; else the next one's.
  std::uint64_t turn = next_turn_number(session);
  // Scans only the events this run added and keeps the last start found. With `start` 10 and a
  // start event for turn 4 at index 11, the end is recorded for turn 4; with none, the number
  // computed above stands.
  for (std::size_t i = start; i < session.log.events.size(); ++i)
    if (const auto* started = std::get_if<EventKind::TurnStarted>(&session.log.events[i].kind))
      turn = started->turn;
  push_event(session.log, EventKind::Note{note});
  push_event(session.log, EventKind::TurnEnded{turn, TurnEndReason::Error, 0, std::nullopt});
  TurnOutcome outcome;
  outcome.turn = turn;
  outcome.reason = TurnEndReason::Error;
  outcome.final_text = std::move(note);
  return outcome;
}

// The plan mode a send reports: only when it is left on.
std::optional<bool> plan_on(bool plan_at_end) {
  return plan_at_end ? std::optional<bool>(true) : std::nullopt;
}

SendOutcome send_outcome(const std::string& session_id, const TurnOutcome& outcome,
                         std::vector<SessionEvent> new_events, std::optional<bool> plan_mode) {
  return SendOutcome{session_id,         outcome.turn,          outcome.reason, outcome.steps,
                     outcome.final_text, std::move(new_events), plan_mode};
}

// The skill a marker line invokes, with its display label looked up in the session's workspace
// (or the selected one) when the application has the skills registry.
std::optional<InvokedSkill> invoked_skill(const TurnServices& services, const std::string& session_id,
                                          std::string_view line) {
  const auto marker = parse_skill_invocation_marker(line);
  if (!marker) return std::nullopt;
  // The name alone is already a usable result; the label is filled in below only when the lookup
  // finds one that is not blank.
  InvokedSkill skill{marker->name, std::nullopt};
  if (!services.skills) return skill;
  std::optional<std::filesystem::path> root;
  // Both a failed lookup and a session without a workspace of its own fall back to the selected
  // workspace.
  if (const auto own = session_workspace_root(services.workspaces.get(), *services.store, session_id);
      own && *own)
    root = **own;
  else
    root = selected_workspace_root(services.workspaces.get());
  const auto entry = services.skills->skill_body_for_call(marker->name, root, session_id);
  if (entry && entry->skill.display && !base::trim_unicode_space(*entry->skill.display).empty())
    skill.display = std::string(base::trim_unicode_space(*entry->skill.display));
  return skill;
}

// The view points into `skill`, so it must not be used after that object is gone.
std::optional<std::string_view> display_of(const std::optional<InvokedSkill>& skill) {
  if (!skill || !skill->display) return std::nullopt;
  return *skill->display;
}

// Nothing waits for the job, so all it needs goes into the job object instead of being reached
// through the session or the outcome, which may be gone when it runs. `services.agent` and
// `services.session_locks` are dereferenced here and must be present.
void start_title_job(const TurnServices& services, const std::string& session_id, std::string_view line,
                     const std::optional<InvokedSkill>& skill, const TurnOutcome& outcome,
                     const base::Executor& background) {
  SessionTitleJob job;
  job.session_id = session_id;
  job.user_text =
      std::string(first_chars(skill_invocation_summary(line, display_of(skill)), kTitleExcerptChars));
  if (outcome.final_text) {
    std::string reply = trim_cut(*outcome.final_text, kTitleExcerptChars);
    // A reply that is empty after trimming is left unset, so the job sees no reply rather than an
    // empty one.
    if (!reply.empty()) job.reply = std::move(reply);
  }
  job.skill = skill;
  job.model = services.agent->model();
  job.session_lock = services.session_locks->session_lock(session_id);
  job.store = services.store;
  job.bus = services.bus;
  job.deadline = services.title_deadline;
  job.diagnostic = services.diagnostic;
  base::spawn_detached(background, "session title", generate_session_title(std::move(job)));
}

void start_memory_extraction(const TurnServices& services, const std::string& session_id,
                             const std::vector<SessionEvent>& new_events) {
  // The last new event's number is the upper bound of the extraction, so a turn without new
  // events, or whose last event has number 0, starts none.
  if (!services.memory || !services.data_root || new_events.empty() || new_events.back().seq == 0) return;
  if (!load_memory_config(*services.data_root).extraction_allowed()) return;
  std::optional<std::string> workspace_id;
  // The session's own workspace wins; the selected one is used only when no entry is found for the
  // session.
  if (const auto entry = session_workspace_entry(services.workspaces.get(), *services.store, session_id))
    workspace_id = entry->id;
  else
    workspace_id = selected_workspace_id(services.workspaces.get());
  services.memory->run_memory_extraction(session_id, std::move(workspace_id), new_events.back().seq);
}

}  // namespace turn_wrap_up_detail

AppResult<SendOutcome> finish_turn(const TurnServices& services, Conversation& session, TurnEnd end,
                                   const base::Executor& background) {
  namespace d = turn_wrap_up_detail;
  const std::string& session_id = session.id;
  // On failure this appends two events to the log, so it has to run before the new events are
  // copied.
  const TurnOutcome outcome = end.run ? *end.run : d::record_failure(session, end.run.error(), end.start);

  // The switch is taken out even if the session turns out to be deleted. Its value is read here
  // because it may have changed during the run; without a switch the mode counts as unchanged.
  // Example: started true and switch now false gives the "left" note, while equal values give no
  // note.
  const PlanModeFlag flag = take_plan_flag(*services.plan_flags, session_id);
  const bool plan_at_end = flag ? flag->load() : end.plan_at_start;
  if (end.plan_at_start && !plan_at_end)
    push_event(session.log, EventKind::Note{std::string(d::kPlanLeftNote), false});
  if (!end.plan_at_start && plan_at_end)
    push_event(session.log, EventKind::Note{std::string(d::kPlanEnteredNote), true});

  // A deleted session still gets its outcome back, but with no events and no plan mode, and
  // neither metadata nor background jobs follow.
  if (services.pending_deleted->contains(session_id)) {
    emit_diagnostic(services.diagnostic,
                    "[session] " + session_id + " 回合期间被删除，放弃落库（防僵尸复活）");
    return d::send_outcome(session_id, outcome, {}, std::nullopt);
  }
  const auto& events = session.log.events;
  // The clamp keeps the first iterator inside the log: with `start` 12 and 9 events, the copy is
  // empty rather than out of range.
  std::vector<SessionEvent> new_events(
      events.begin() + static_cast<std::ptrdiff_t>(std::min(end.start, events.size())), events.end());

  // A failed read is kept apart from absent metadata. Absent metadata means a new record is built
  // below; after a failure, building one would overwrite the stored title, persona and policy
  // override with blanks, so the write is skipped.
  const AppResult<std::optional<SessionMeta>> stored = services.store->load_meta(session_id);
  if (!stored) {
    emit_diagnostic(services.diagnostic, "[app] 回合收尾 meta 读取失败（" + session_id +
                                             "），跳过元数据写回以避免整份重建：" +
                                             app_error_display(stored.error()));
    return d::send_outcome(session_id, outcome, std::move(new_events), d::plan_on(plan_at_end));
  }
  const std::optional<SessionMeta>& old = *stored;
  const bool needs_title = !old || !old->title;
  const std::string_view line = first_text_line(end.input);
  std::optional<InvokedSkill> skill;
  // The skill only serves the title, so the lookup is left out once the session has one.
  if (needs_title) skill = d::invoked_skill(services, session_id, line);

  const base::SystemTime now = d::now(services);
  SessionMeta meta;
  meta.id = session_id;
  // When no title is needed, `old` and its title are both present, which is what allows the
  // dereference.
  meta.title = needs_title ? mechanical_session_title(end.input, d::display_of(skill)) : *old->title;
  meta.system = session.system;
  meta.created_at = old ? old->created_at : StoredTime{now};
  meta.updated_at = StoredTime{now};
  // Counts the whole log, including the notes appended above, not just this turn's events.
  meta.event_count = events.size();
  // A workspace once recorded stays with the session; the current selection is used only while
  // none is recorded.
  meta.workspace_id =
      old && old->workspace_id ? old->workspace_id : selected_workspace_id(services.workspaces.get());
  meta.plan_mode = plan_at_end;
  // The record is written whole, so fields this turn does not decide must be carried over or they
  // would be lost.
  if (old) {
    meta.policy_override = old->policy_override;
    meta.title_source = old->title_source;
    meta.persona = old->persona;
  }
  // A title source carried over from the old record is kept, even if the title itself was missing.
  if (!meta.title_source && needs_title) meta.title_source = std::string(kTitleSourceAuto);

  // The session may have been deleted since the first check, and saving now would bring its
  // metadata back.
  if (services.pending_deleted->contains(session_id))
    return d::send_outcome(session_id, outcome, std::move(new_events), d::plan_on(plan_at_end));
  // The turn's events are in the log (or held) by now: metadata the disk does not take waits in
  // memory for it, and the send says so rather than asking for a turn that is kept.
  if (auto saved = services.store->save_meta_or_hold(meta); !saved)
    return std::unexpected(std::move(saved.error()));

  // Started only after the metadata was accepted, so a failed save leaves no job running.
  if (needs_title) d::start_title_job(services, session_id, line, skill, outcome, background);
  d::start_memory_extraction(services, session_id, new_events);
  return d::send_outcome(session_id, outcome, std::move(new_events), d::plan_on(plan_at_end));
}

}  // namespace agent::app
