// One turn of a session end to end: a turn streamed from the fake chat server into the turn's
// channel, the log file and the metadata; a model that keeps failing; the system prompt's sections;
// plan mode; a retry within the same send; and the failures that stop a turn before the agent runs.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/app/turn/turn_rig.hpp"

namespace agent::app::turn_execute_test {
namespace {

using turn_rig::client_of;
using turn_rig::context_command;
using turn_rig::hook_row;
using turn_rig::ServerRig;
using turn_rig::session_prompt;
using turn_rig::TurnRig;
using turn_test::calls_reply;
using turn_test::text_reply;
using turn_test::tool_call;

// The "kind" of each value the channel holds.
std::vector<std::string> kinds(base::QueueReceiver<Json>& receiver) {
  // Reading empties the channel, so a second call on the same receiver returns nothing. A caller
  // that needs the kinds twice has to keep the result.
  std::vector<std::string> out;
  while (auto item = receiver.try_next()) out.push_back((*item)["kind"].get<std::string>());
  return out;
}

// Follows one turn to each place it is recorded. The metadata is looked at twice, because the
// title made from the input is later replaced by the one the model gives.
TEST(TurnExec, AStreamedTurnReachesTheChannelTheLogAndTheMetadata) {
  TurnRig rig;
  ServerRig fake;
  const auto& server = fake.server;
  // Three pieces give the three text deltas expected below, while the log gets a single model
  // message with the joined text.
  server->script({"你好", "，", "世界"});
  rig.use_model(client_of(rig.io.get_executor(), *server));
  // The turn does not write the events to the store itself; this listener on the log does. Without
  // it the comparison with the loaded session would fail.
  add_event_listener(rig.convo.log, persist_event_listener("s1", rig.store, rig.services.pending_deleted));
  auto [sender, receiver] = base::make_queue<Json>(rig.io.get_executor());
  TurnRequest request;
  // The leading spaces and the second line are there for the title, which must be the trimmed
  // first line.
  request.input = "  第一行标题\n第二行";
  request.stream = std::make_shared<TurnStreamSink>(std::move(sender), request.cancel);
  std::optional<SessionMeta> provisional;
  // The callback reads the metadata before the title job has replaced the title, which is the one
  // moment when the provisional title can be seen.
  const auto outcome = rig.turn(std::move(request), [&] { provisional = rig.meta(); });
  ASSERT_TRUE(outcome) << outcome.error().text;

  EXPECT_EQ(kinds(receiver),
            (std::vector<std::string>{"turn_started", "user_message", "text_delta", "text_delta",
                                      "text_delta", "model_message", "turn_ended"}));
  EXPECT_EQ(outcome->final_text, "你好，世界");
  EXPECT_EQ(outcome->reason, TurnEndReason::Completed);
  EXPECT_EQ(outcome->new_events, rig.convo.log.events);
  EXPECT_EQ(rig.store->load_session("s1")->log.events, rig.convo.log.events);
  ASSERT_TRUE(provisional);
  EXPECT_EQ(provisional->title, "第一行标题");
  EXPECT_EQ(provisional->title_source, "auto");
  EXPECT_EQ(provisional->event_count, rig.convo.log.events.size());
  EXPECT_EQ(provisional->system, session_prompt());
  // The title job then asked the same model (whose whole answer is the three pieces).
  EXPECT_EQ(rig.meta()->title, "你好，世界");
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST(TurnExec, AModelThatKeepsFailingEndsTheTurnWithTheErrorNote) {
  TurnRig rig;
  ServerRig fake;
  const auto& server = fake.server;
  // One failure for the first attempt and one for each of the two retries, matching the two
  // stream_retry values counted at the end.
  for (int i = 0; i < 3; ++i)
    server->answer(
        fakes::ScriptedAnswer().bytes(fakes::http_whole(500, "application/json", R"({"error":"boom"})")));
  rig.use_model(client_of(rig.io.get_executor(), *server));
  auto [sender, receiver] = base::make_queue<Json>(rig.io.get_executor());
  TurnRequest request;
  request.input = "你好";
  request.stream = std::make_shared<TurnStreamSink>(std::move(sender), request.cancel);
  const auto outcome = rig.turn(std::move(request));
  ASSERT_TRUE(outcome);

  const auto& events = rig.convo.log.events;
  ASSERT_GE(events.size(), 2u);
  // The note stands directly before the closing event, so the log explains the failure before it
  // ends the turn. Only the start of its text is compared, since the rest carries the model's
  // error.
  const auto* note = std::get_if<EventKind::Note>(&events[events.size() - 2].kind);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->text.starts_with("⚠ 处理出错：model error: ")) << note->text;
  // No step was completed and no usage was reported, hence 0 and an empty usage. The turn call
  // itself still succeeds; the failure is told by the reason and the text of the outcome.
  EXPECT_EQ(events.back().kind, EventKind(EventKind::TurnEnded{1, TurnEndReason::Error, 0, std::nullopt}));
  EXPECT_EQ(outcome->final_text, note->text);
  EXPECT_EQ(outcome->reason, TurnEndReason::Error);
  EXPECT_EQ(outcome->steps, 0u);
  EXPECT_EQ(outcome->turn, 1u);
  EXPECT_EQ(outcome->new_events, events);
  const std::vector<std::string> streamed = kinds(receiver);
  EXPECT_EQ(std::ranges::count(streamed, "stream_retry"), 2);
  EXPECT_EQ(streamed.back(), "turn_ended");
}

TEST(TurnExec, SystemPromptSections) {
  struct Case {
    std::string name;
    std::string input;
    bool hook;
    std::optional<std::string> reminder;
    std::string system;
  };
  const std::string prompt = session_prompt();
  const std::string note(kTaskResultNote);
  // The sections follow a fixed order: the base prompt, the hook's context after a blank line,
  // then the reminder and the task result note with no separator of their own. The note depends on
  // the input starting with the 12 characters of "<task_result", closed or not. One character
  // fewer or a space in front leaves it out.
  const Case cases[] = {
      {"nothing added", "你好", false, std::nullopt, prompt},
      {"hook then reminder", "用 (plugin://docs) 查", true, "【提醒】", prompt + "\n\n钩子上下文【提醒】"},
      {"empty reminder", "你好", false, "", prompt},
      {"task result", "<task_result", false, std::nullopt, prompt + note},
      {"task result with hook", "<task_result id=1>", true, std::nullopt, prompt + "\n\n钩子上下文" + note},
      {"almost the tag", "<task_resul", false, std::nullopt, prompt},
      {"tag later", " <task_result>", false, std::nullopt, prompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRig rig;
    if (c.hook) rig.user_rows(hook_row("UserPromptSubmit", context_command("钩子上下文")));
    // Records what the reminder was asked with: the untouched input, once per turn, including the
    // cases where it has nothing to add.
    std::vector<std::string> asked;
    rig.services.plugin_reminder = [&](std::string_view input) {
      asked.emplace_back(input);
      return c.reminder;
    };
    ASSERT_TRUE(rig.turn(c.input));
    // The first request is the turn's own; a later one may come from the title job. The prompt
    // that was sent and the one kept in the metadata must be the same.
    EXPECT_EQ(rig.scripted->requests.at(0).system, c.system);
    EXPECT_EQ(rig.meta()->system, c.system);
    EXPECT_EQ(asked, std::vector<std::string>{c.input});
  }
  // The sizes are in bytes, so a change to either text usually shows here. Whoever changes a text
  // on purpose has to change its number too.
  EXPECT_EQ(kPlanModeSection.size(), 518u);
  EXPECT_EQ(kTaskResultNote.size(), 344u);
}

// A hook, a reminder and an input that mentions a plugin are all in place, yet the prompt may hold
// nothing but the base and the plan section. This shows that plan mode replaces the other
// additions and does not join them.
TEST(TurnExec, PlanModeSendsOnlyThePlanSectionAndAnApprovedPlanLeavesIt) {
  TurnRig rig;
  rig.save_meta(true);
  rig.user_rows(hook_row("UserPromptSubmit", context_command("钩子上下文")));
  rig.services.plugin_reminder = [](std::string_view) { return std::optional<std::string>("【提醒】"); };
  rig.scripted->replies = {calls_reply({tool_call("p1", "exit_plan")}), text_reply("开始实现")};
  const auto outcome = rig.turn("(plugin://docs) 出个计划");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(rig.scripted->requests.at(0).system, session_prompt() + std::string(kPlanModeSection));
  // The note about leaving plan mode comes last, after the closing event of the turn, so code that
  // takes the last new event for the end of the turn would be wrong here.
  EXPECT_EQ(outcome->new_events.back().kind,
            EventKind(EventKind::Note{"计划模式已退出（计划已批准），进入实现阶段", false}));
  EXPECT_FALSE(rig.meta()->plan_mode);
  // The flag exists only while the turn runs. Left in place, it would still be found for the
  // session after the mode had ended in the metadata.
  EXPECT_EQ(find_plan_flag(*rig.services.plan_flags, "s1"), nullptr);
}

TEST(TurnExec, ARetryWithinTheSameSendStreamsAndPublishesEachEventOnce) {
  TurnRig rig;
  auto bus_receiver = rig.bus.subscribe();
  // The one publisher, as whoever opens the log attaches it; the turn adds none of its own.
  add_event_listener(rig.convo.log, publish_event_listener("s1", rig.bus.sender()));
  auto [sender, receiver] = base::make_queue<Json>(rig.io.get_executor());
  TurnRequest request;
  request.input = "你好";
  request.stream = std::make_shared<TurnStreamSink>(std::move(sender), request.cancel);
  // The first turn gets an error and the second an answer, so the two calls below have the shape
  // of a failed attempt and its retry.
  rig.scripted->replies = {std::unexpected(std::string("上下文超出模型窗口")), text_reply("好")};
  // The request is copied and not moved, because the second call needs it again. Both copies share
  // one stream sink. A stream listener left on the log by the first turn would send each event of
  // the second one twice.
  ASSERT_TRUE(rig.turn(request));
  ASSERT_TRUE(rig.turn(request));  // the overflow retry with the send's stream

  std::vector<std::uint64_t> streamed;
  while (auto item = receiver.try_next()) streamed.push_back((*item)["seq"].get<std::uint64_t>());
  std::vector<std::uint64_t> published;
  while (auto item = bus_receiver.try_receive()) {
    // Keeps the plain session events and leaves out the bus's other kinds of message and the
    // events that carry a topic.
    if (item->index() == 0 && !std::get<0>(*item).topic) published.push_back(std::get<0>(*item).event.seq);
  }
  std::vector<std::uint64_t> logged;
  for (const SessionEvent& event : rig.convo.log.events) logged.push_back(event.seq);
  EXPECT_EQ(streamed, logged);
  EXPECT_EQ(published, logged);
}

// Appends the line to the trace that the hook processes of a test append to as well.
void trace_line(const std::filesystem::path& trace, const std::string& line) {
  // The file is opened and closed for each line, so the line is on disk before the next step
  // starts and the hook processes can append in between.
  std::ofstream(trace, std::ios::app) << line << "\n";
}

// What the memory extraction finds when it starts: the turn's plan flag and the stored metadata.
class TracedExtraction final : public MemoryExtractionStart {
 public:
  TracedExtraction(std::filesystem::path trace, TurnRig& rig) : trace_(std::move(trace)), rig_(rig) {}
  // The arguments do not matter here; the state found at the call does. A line without " flag" and
  // with a count shows that the plan flag was already removed and the metadata already written.
  void run_memory_extraction(std::string, std::optional<std::string>, std::uint64_t) override {
    const auto meta = rig_.meta();
    trace_line(trace_, std::string("run_memory_extraction") +
                           (find_plan_flag(*rig_.services.plan_flags, "s1") ? " flag" : "") +
                           (meta ? " meta " + std::to_string(meta->event_count) : ""));
  }

 private:
  std::filesystem::path trace_;
  // A plain reference is enough, since the rig holds this object through its services.
  TurnRig& rig_;
};

TEST(TurnExec, TheTurnAsksItsServicesInOrder) {
  TurnRig rig;
  const auto trace = rig.dir.path() / "trace";
  // The rows are given in the opposite order to the one expected, so the trace shows the turn's
  // order and not that of the settings. The echo goes to the file, which leaves the hooks no
  // output to add to the prompt.
  rig.user_rows(hook_row("UserPromptSubmit", "echo UserPromptSubmit >> " + trace.string()) + "," +
                hook_row("SessionStart", "echo SessionStart >> " + trace.string()));
  rig.services.team_registry_refresh = [&] { trace_line(trace, "team_registry_refresh"); };
  rig.services.plugin_reminder = [&](std::string_view) {
    trace_line(trace, "plugin_mention_reminder");
    return std::optional<std::string>();
  };
  rig.services.memory = std::make_shared<TracedExtraction>(trace, rig);
  // The first call is the agent's and the next one the title job's. The agent must see the flag
  // but no metadata yet, the title job the metadata but no flag.
  rig.scripted->on_call = [&](int call) {
    const bool flag = find_plan_flag(*rig.services.plan_flags, "s1") != nullptr;
    trace_line(trace, std::string(call == 1 ? "agent_run" : "generate_session_title") +
                          (flag ? " flag" : "") + (rig.meta() ? " meta" : ""));
  };
  ASSERT_TRUE(rig.turn("你好"));
  const std::string traced = test_support::read_file(trace);
  const std::string before_run =
      "team_registry_refresh\nSessionStart\nUserPromptSubmit\nplugin_mention_reminder\nagent_run flag\n";
  ASSERT_TRUE(traced.starts_with(before_run)) << traced;
  // Both background starts follow the metadata write; the title job runs on its own, so either
  // may reach its trace first.
  const std::string after = traced.substr(before_run.size());
  // The 4 counts the events of a plain turn: its start, the user message, the model message and
  // its end.
  EXPECT_TRUE(after == "run_memory_extraction meta 4\ngenerate_session_title meta\n" ||
              after == "generate_session_title meta\nrun_memory_extraction meta 4\n")
      << after;

  // Without the session's workspace nothing of the turn runs.
  std::filesystem::remove(trace);
  rig.services.workspaces.reset();
  ASSERT_FALSE(rig.turn("再来"));
  EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST(TurnExec, ThePersonaOrTheSlotChoosesTheModel) {
  TurnRig rig;
  auto slot_model = std::make_shared<turn_test::ScriptedModel>();
  rig.services.model_slot = std::make_shared<ModelSlot>(slot_model);
  ASSERT_TRUE(rig.turn("你好"));
  EXPECT_EQ(slot_model->calls, 1);
  // The slot's model answers the turn, but the title is still asked of the agent's own model, so
  // each has one call.
  EXPECT_EQ(rig.scripted->calls, 1);  // the agent's own model names the session
  rig.services.model_slot.reset();
  ASSERT_TRUE(rig.turn("再来"));
  // One title call from the first turn plus this turn's answer make 2. A third would mean that the
  // session, already named, had been named again.
  EXPECT_EQ(rig.scripted->calls, 2);
}

// The refusal has to come before the first event, model call or metadata write, so that a failed
// send leaves no half-started session behind.
TEST(TurnExec, NoWorkspaceRegistryStopsTheTurnBeforeAnythingChanges) {
  TurnRig rig;
  rig.services.workspaces.reset();
  const auto outcome = rig.turn("你好");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (AppError{AppErrorKind::BadRequest, "工作空间未启用"}));
  EXPECT_TRUE(rig.convo.log.events.empty());
  EXPECT_EQ(rig.scripted->calls, 0);
  EXPECT_EQ(rig.meta(), std::nullopt);
}

}  // namespace
}  // namespace agent::app::turn_execute_test
