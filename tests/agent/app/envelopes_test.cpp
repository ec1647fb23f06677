// What the agent application sends out: the outcome of a send, tool calls, reasons and events as
// values and as text, the reply envelope of a request and the envelope of a bus message; and the
// member types of the shared-model records that the model commands answer.
#include <gtest/gtest.h>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/turn/send_outcome.hpp"
#include "app/llm/model_share.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"

namespace agent::app {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

base::SystemTime at(int seconds) {
  return base::SystemTime(sys_days(std::chrono::year{2025} / 3 / 4)) + std::chrono::seconds(seconds);
}

SessionEvent tool_invoked(std::uint64_t seq) {
  return SessionEvent{seq, at(7),
                      EventKind::ToolInvoked{ToolCall{"c1", "fs_read", base::Json{{"path", "a.txt"}}}}};
}

TEST(SessionRecordForms, SendOutcomeAsValue) {
  SendOutcome outcome{"s1", 3, TurnEndReason::Completed, 2, "done", {tool_invoked(5)}};
  const std::string event_text =
      R"({"seq":5,"ts":"2025-03-04T00:00:07Z","kind":"tool_invoked","call":{"id":"c1","name":"fs_read","input":{"path":"a.txt"}}})";
  const std::string expected =
      R"({"session_id":"s1","turn":3,"reason":"completed","steps":2,"final_text":"done","new_events":[)" +
      event_text + "]}";
  EXPECT_EQ(base::write_json_value(send_outcome_value(outcome)), expected);

  SendOutcome silent{"s1", 1, TurnEndReason::Stopped, 0, std::nullopt, {}};
  EXPECT_EQ(base::write_json_value(send_outcome_value(silent)),
            R"({"session_id":"s1","turn":1,"reason":"stopped","steps":0,"final_text":null,"new_events":[]})");
}

TEST(SessionRecordForms, CallsReasonsAndEventsGiveTheSameBytesEitherWay) {
  for (const base::Json& input : {base::Json(), base::Json::object(), base::Json::array({1, "x"}),
                                  base::Json(2.5), base::Json("字"), base::Json(false)}) {
    const ToolCall call{"c1", "shell", input};
    EXPECT_EQ(base::write_json_value(tool_call_value(call)), base::json::encode(call));
  }
  EXPECT_EQ(base::json::encode(ToolCall{"c1", "n", base::Json()}), R"({"id":"c1","name":"n","input":null})");
  EXPECT_EQ(base::json::encode(ToolCall{"c1", "n", base::Json::object()}),
            R"({"id":"c1","name":"n","input":{}})");

  const std::pair<TurnEndReason, const char*> ends[] = {{TurnEndReason::Completed, "completed"},
                                                        {TurnEndReason::MaxSteps, "max_steps"},
                                                        {TurnEndReason::Stopped, "stopped"},
                                                        {TurnEndReason::Error, "error"}};
  for (const auto& [reason, word] : ends) {
    EXPECT_EQ(turn_end_reason_value(reason), base::Json(word));
    EXPECT_EQ(base::json::encode(reason), "\"" + std::string(word) + "\"");
  }
  const std::pair<CompactReason, const char*> compactions[] = {
      {CompactReason::AutoThreshold, "auto_threshold"},
      {CompactReason::Manual, "manual"},
      {CompactReason::Overflow, "overflow"}};
  for (const auto& [reason, word] : compactions) {
    EXPECT_EQ(compact_reason_value(reason), base::Json(word));
    EXPECT_EQ(base::json::encode(reason), "\"" + std::string(word) + "\"");
  }

  const std::vector<SessionEvent> events = {
      tool_invoked(1),
      SessionEvent{2, at(8) + 250ms,
                   EventKind::TurnEnded{1, TurnEndReason::MaxSteps, 9, ModelUsage{10, 2, std::nullopt}}},
      SessionEvent{3, at(9), EventKind::Compacted{2, "摘要 \"q\"\n", CompactReason::Overflow}},
      SessionEvent{4, at(10), EventKind::ToolResult{"c1", true, base::Json{{"n", 1.5}, {"s", "\u2028"}}}},
  };
  std::string listed = "[";
  for (const auto& event : events) {
    EXPECT_EQ(base::write_json_value(session_event_value(event)), write_session_event(event));
    listed += (listed.size() > 1 ? "," : "") + write_session_event(event);
  }
  EXPECT_EQ(base::write_json_value(session_events_value(events)), listed + "]");
  EXPECT_EQ(base::write_json_value(session_events_value({})), "[]");
}

TEST(Envelopes, ReplyEnvelope) {
  const auto text = [](const AppReply& reply) {
    std::string out;
    serialize_app_reply(out, reply);
    return out;
  };
  EXPECT_EQ(text(AppReply::success(base::Json{{"a", 1}})), R"({"ok":true,"data":{"a":1}})");
  EXPECT_EQ(text(AppReply::success(base::Json())), R"({"ok":true,"data":null})");
  EXPECT_EQ(text(AppReply{true, std::nullopt, std::nullopt}), R"({"ok":true})");
  EXPECT_EQ(text(AppReply::failure(AppError{AppErrorKind::NotFound, "session s9"})),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: session s9"}})");
  const std::pair<AppError, const char*> errors[] = {
      {{AppErrorKind::NotFound, "x"}, R"({"code":"not_found","message":"not found: x"})"},
      {{AppErrorKind::BadRequest, "x"}, R"({"code":"bad_request","message":"bad request: x"})"},
      {{AppErrorKind::Auth, "请先登录"}, R"({"code":"auth_error","message":"请先登录"})"},
      {{AppErrorKind::CorruptStore, "x"}, R"({"code":"corrupt_store","message":"corrupt store: x"})"},
      {{AppErrorKind::Agent, "x"}, R"({"code":"agent_error","message":"agent error: x"})"},
      {{AppErrorKind::Io, "No such file or directory (os error 2)"},
       R"j({"code":"io_error","message":"No such file or directory (os error 2)"})j"},
      {{AppErrorKind::Json, "expected value at line 1 column 1"},
       R"({"code":"json_error","message":"expected value at line 1 column 1"})"},
  };
  for (const auto& [error, object] : errors)
    EXPECT_EQ(text(AppReply::failure(error)), std::string(R"({"ok":false,"error":)") + object + "}");
  // A reply holding both is written as held.
  EXPECT_EQ(text(AppReply{false, base::Json("d"), AppError{AppErrorKind::Agent, "e"}}),
            R"({"ok":false,"data":"d","error":{"code":"agent_error","message":"agent error: e"}})");
}

TEST(Envelopes, BusEnvelope) {
  const auto text = [](const BusEvent& message) {
    std::string out;
    serialize_bus_event(out, message);
    return out;
  };
  const SessionEvent note{7, at(1), EventKind::Note{"你好，世界"}};
  const std::string note_text = R"({"seq":7,"ts":"2025-03-04T00:00:01Z","kind":"note","text":"你好，世界"})";
  EXPECT_EQ(write_session_event(note), note_text);
  EXPECT_EQ(text(BusEvent{"s1", std::nullopt, std::nullopt, note}),
            R"({"session_id":"s1","parent":null,"event":)" + note_text + "}");
  EXPECT_EQ(text(BusEvent{"sub1", "s1", std::nullopt, note}),
            R"({"session_id":"sub1","parent":"s1","event":)" + note_text + "}");
  const SessionEvent skills{0, at(2), EventKind::SkillsChanged{4}};
  EXPECT_EQ(
      text(BusEvent{"", std::nullopt, "skills", skills}),
      R"({"session_id":"","parent":null,"topic":"skills","event":{"seq":0,"ts":"2025-03-04T00:00:02Z","kind":"skills_changed","count":4}})");
  const SessionEvent titled{0, at(3), EventKind::SessionTitleChanged{"「周报」"}};
  EXPECT_EQ(
      text(BusEvent{"s1", std::nullopt, "titles", titled}),
      R"({"session_id":"s1","parent":null,"topic":"titles","event":{"seq":0,"ts":"2025-03-04T00:00:03Z","kind":"session_title_changed","title":"「周报」"}})");
}

TEST(Envelopes, SharedModelMemberTypes) {
  ::app::llm::ModelShare share;
  share.max_context = 4294967295u;
  share.concurrency = 0;
  const base::Json value = ::app::llm::model_share_to_json(share);
  for (const char* key : {"localId", "entityId", "displayName", "avatar", "bio", "statusText", "locale",
                          "homeNode", "mode", "provider", "baseUrl", "model", "metering", "billing", "price"})
    EXPECT_TRUE(value.at(key).is_string()) << key;
  for (const char* key : {"requireGrant", "hasKey", "autostart", "online"})
    EXPECT_TRUE(value.at(key).is_boolean()) << key;
  EXPECT_EQ(value.at("maxContext"), 4294967295u);
  EXPECT_TRUE(value.at("concurrency").is_number_unsigned());
  const std::string list = base::write_json_value(base::Json::array({value}));
  EXPECT_EQ(list.find(' '), std::string::npos);
  EXPECT_EQ(base::write_json_value(base::Json::array()), "[]");
}

}  // namespace
}  // namespace agent::app
