// Through the application as the host builds it: a request whose reading runs out of memory at
// any one of its allocations. For each n in turn the n-th allocation of the request's reading
// fails (and every allocation made while that failure unwinds), until the reading makes fewer than
// n; each request answers the out-of-memory cause (in the fallback of a reply that could not be
// written, when it is the writing of the reader's error that runs out), or as it does without a
// failure when the failure was absorbed, and the process stays up to answer the next. For the
// commands whose handlers hold the request's generic values, the same for every allocation of the
// whole request: reading, handling, the reply and the request's end. A child process runs the
// requests from a given n on and reports each; a child that ends otherwise names the n that ended
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/core/session_event.hpp"
#include "base/exception_text.hpp"
#include "base/json_record.hpp"
#include "base/stored_file.hpp"
#include "support/allocation_sweep.hpp"
#include "support/failing_allocation.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_nth_allocation_test {
namespace {

using dispatch_rig::DispatchRig;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Many members, each an object holding a list of long strings (each its own allocation), a number
// and a nested list: the buffered members of the request are many containers and strings.
std::string many_large_members(int members) {
  std::string text = "{";
  for (int m = 0; m < members; ++m) {
    if (m > 0) text += ",";
    text += "\"field_" + std::to_string(m) + "\":{\"values\":[";
    for (int i = 0; i < 6; ++i)
      text +=
          (i == 0 ? "\"" : ",\"") + std::string(24, static_cast<char>('a' + i)) + std::to_string(m) + "\"";
    text +=
        "],\"count\":" + std::to_string(m) + ",\"nested\":[[1,2],{\"k\":\"" + std::string(20, 'z') + "\"}]}";
  }
  return text + "}";
}

std::string long_answers() {
  std::string text = "[";
  for (int q = 0; q < 8; ++q) {
    text += q == 0 ? "[" : ",[";
    for (int i = 0; i < 4; ++i)
      text += (i == 0 ? "\"" : ",\"") + std::string(30, static_cast<char>('a' + q)) + "\"";
    text += "]";
  }
  return text + "]";
}

// Which allocations are failed: those of the request's reading, or those of its whole road (the
// reading, the handler with its work on the blocking pool, the reply, and the request's end).
enum class Span : bool { Reading, Handling };

// The request as the dispatcher runs it (read, then dispatched when it was read), on the rig's
// runtime, with the n-th allocation of `span` failing (none for 0); whether that failure happened,
// and the reply.
std::pair<bool, std::string> request_failing_at(DispatchRig& rig, const std::string& request, Span span,
                                                std::uint64_t n) {
  auto run = [&]() -> asio::awaitable<std::pair<bool, std::string>> {
    test_support::fail_allocation(n);
    std::string reply;
    bool failed = false;
    {
      std::variant<protocol::AppRequest, std::string> read = protocol::decode_protocol_request(request);
      if (span == Span::Reading) {
        test_support::stop_counting_allocations();
        failed = test_support::allocation_failed();
      }
      if (auto* answer = std::get_if<std::string>(&read))
        reply = std::move(*answer);
      else
        reply = co_await protocol::dispatch_decoded_request(*rig.app,
                                                            std::move(std::get<protocol::AppRequest>(read)));
    }
    if (span == Span::Handling) {
      test_support::stop_counting_allocations();
      failed = test_support::allocation_failed();
    }
    co_return std::pair{failed, std::move(reply)};
  };
  try {
    return asio::co_spawn(rig.runtime.executor(), run, asio::use_future).get();
  } catch (const std::exception& e) {
    return {true, std::string("threw ") + e.what()};
  }
}

// In a child: the request's outcome for each n from `first` on: "same" (as without a failure),
// "oom" (the dispatcher's out-of-memory answer, or the cause in the fallback of a reply that could
// not be written) or "other <reply>".
int requests_from(const std::string& request, Span span, std::uint64_t first, const fs::path& report) {
  DispatchRig rig;
  // The runtime's one thread reads the request: its allocations are the ones counted. The work a
  // handler hands to the blocking pool runs on that thread too, so that its allocations count.
  asio::post(rig.runtime.executor(),
             asio::use_future([] { test_support::count_allocations_on_this_thread(true); }))
      .get();
  if (span == Span::Handling) rig.app->blocking = {};
  // Twice, so that what the first request of a kind sets up once is in place.
  request_failing_at(rig, request, span, 0);
  const std::string plain = request_failing_at(rig, request, span, 0).second;
  const std::string out_of_memory = protocol::protocol_reply_text(
      std::unexpected(AppError{AppErrorKind::Agent, std::string(base::kOutOfMemoryText)}));
  const std::string unwritten = R"({"ok":false,"error":{"code":"json_error","message":")" +
                                std::string(base::kOutOfMemoryText) + "\"}}";
  return test_support::attempts_from(first, test_support::stop_counting_allocations(), report,
                                     [&](std::uint64_t n) -> std::optional<std::string> {
                                       const auto [failed, reply] = request_failing_at(rig, request, span, n);
                                       if (!failed) return std::nullopt;
                                       if (reply == plain) return "same";
                                       if (reply == out_of_memory || reply == unwritten) return "oom";
                                       return "other " + reply.substr(0, 300);
                                     });
}

struct Case {
  const char* name;
  std::string request;
};

// Every n of `span` for each case.
void sweep_cases(const std::vector<Case>& cases, Span span) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcomes.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::AllocationSweep sweep = test_support::sweep_allocations(
        report, [&](std::uint64_t first) { return requests_from(c.request, span, first, report); },
        [](const std::string& outcome) { return outcome == "same" || outcome == "oom"; });
    EXPECT_TRUE(sweep.failures.empty()) << test_support::failures_text(sweep);
    // Every allocation was failed once.
    EXPECT_EQ(sweep.reached, sweep.allocations + 1);
    EXPECT_GT(sweep.outcomes["oom"], 0);
  }
}

TEST(DispatchNthAllocation, EachAllocationOfARequestsReadingFailingAnswersTheCauseAndTheProcessStaysUp) {
  const std::string form = many_large_members(12);
  sweep_cases(
      {
          {"a form's payload of many large members",
           R"({"cmd":"submit_form","request_id":"none","payload":)" + form + R"(,"session_id":"s1"})"},
          {"the same as an array", R"(["submit_form","none",)" + form + R"(,"s1"])"},
          {"a connector's large configuration",
           R"({"cmd":"update_mcp_server","name":"none","config":)" + form + "}"},
          {"a team bundle", R"({"cmd":"import_team","bundle":)" + form + "}"},
          // A tagged value inside the command buffers its members again; those no field claims are
          // under keys long enough that copying one allocates.
          {"an agent whose tool selection holds members no field claims",
           R"({"cmd":"save_agent","ws_root":"/nonexistent/tv-nth-allocation","spec":{"name":"probe",)"
           R"("tools":{"mode":"allow","names":["read_file"],"a_member_that_no_field_claims":)" +
               form + R"(,"another_member_no_field_claims":[[1,2],{"k":"v"}]}}})"},
          {"the same failing its reading once it is buffered",
           R"({"cmd":"save_agent","spec":{"name":"probe","tools":{"a_member_that_no_field_claims":)" + form +
               R"(,"mode":"allow","names":"not a list"}}})"},
          {"lists of long answers",
           R"({"cmd":"answer_question","request_id":"none","answers":)" + long_answers() + "}"},
      },
      Span::Reading);
}

// The commands whose handlers hold the request's large values while they work (generic values, lists
// of texts): each allocation of the whole request failing answers the cause too, the reply the
// handler was making included, and the values still go without allocating.
TEST(DispatchNthAllocation, EachAllocationOfAHandlerHoldingTheRequestsValuesFailingAnswersTheCause) {
  const std::string form = many_large_members(12);
  sweep_cases(
      {
          {"a model configuration's list of models",
           R"({"cmd":"set_model_config","base_url":"http://127.0.0.1:1/v1","api_key_action":"bogus",)"
           R"("models":[)" +
               form + "," + form + "]}"},
          {"a connector's configuration saved in a workspace",
           R"({"cmd":"add_mcp_server","name":"none","ws_root":"/nonexistent/tv-nth-allocation","config":)" +
               form + "}"},
          {"a connector's configuration updated",
           R"({"cmd":"update_mcp_server","name":"none","config":)" + form + "}"},
          {"a connector's configuration tried",
           R"({"cmd":"test_mcp_server","name":"none","config":)" + form + "}"},
          {"an expert bundle", R"({"cmd":"import_expert","bundle":)" + form + "}"},
          {"a team bundle", R"({"cmd":"import_team","bundle":)" + form + "}"},
          {"a form's payload",
           R"({"cmd":"submit_form","request_id":"none","payload":)" + form + R"(,"session_id":"s1"})"},
          {"lists of long answers",
           R"({"cmd":"answer_question","request_id":"none","answers":)" + long_answers() + "}"},
      },
      Span::Handling);
}

// A session's events as a request reads them back from its log: those whose members are buffered
// while they are read (the kind's members before `kind`, members no field claims beside a
// flattened decision, under keys long enough that copying one allocates). Each allocation failing
// gives the same event or lets the failure reach the caller, which answers the cause.
TEST(DispatchNthAllocation, EachAllocationOfASessionEventsReadingFailingGivesTheSameOrReachesTheCaller) {
  const std::string large = many_large_members(4);
  const std::string head = R"("seq":7,"ts":"2025-03-04T05:06:07Z",)";
  struct EventCase {
    const char* name;
    bool from_value;
    std::string text;
  };
  const std::string decision = R"("call_id":"c1","phase":"pre-execute","guard":"auth",)";
  const std::string long_id = "a_call_id_longer_than_a_short_string";
  std::string deep = "1";
  for (int level = 0; level < 126; ++level)
    deep = level % 2 ? "{\"k\":" + deep + "}" : "[" + deep + ",\"v\"]";
  const EventCase cases[] = {
      {"the kind's members before the kind", false,
       R"({"text":"early","a_member_that_no_field_claims":)" + large + "," + head + R"("kind":"note"})"},
      {"members no field claims beside a flattened decision", false,
       "{" + head + R"("kind":"guard_decision",)" + decision + R"("a_member_that_no_field_claims":)" + large +
           R"(,"decision":"deny","reason":"r"})"},
      {"the same with the decision's members before the kind", false,
       R"({"a_member_that_no_field_claims":)" + large + R"(,"decision":"deny","reason":"r",)" + head +
           R"("kind":"guard_decision",)" + R"("call_id":"c1","phase":"pre-execute","guard":"auth"})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"guard_decision",)" + decision + R"("a_member_that_no_field_claims":)" + large +
           R"(,"decision":"deny","reason":"r"})"},
      // Members the event keeps as generic values, read before a member whose copy allocates.
      {"a tool's nested output before its call's id", false,
       "{" + head + R"("kind":"tool_result","ok":true,"output":)" + large + R"(,"call_id":")" + long_id +
           "\"}"},
      {"the same with the kind last", false,
       R"({"output":)" + large + R"(,"ok":true,"call_id":")" + long_id + "\"," + head +
           R"("kind":"tool_result"})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"tool_result","ok":true,"output":)" + large + R"(,"call_id":")" + long_id +
           "\"}"},
      {"a list of tool calls, each with nested input", false,
       "{" + head + R"("kind":"model_message","tool_calls":[{"id":"c1","name":"read","input":)" + large +
           R"(},{"id":")" + long_id + R"(","name":"write","input":)" + large + R"(}],"text":")" + long_id +
           "\"}"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"model_message","tool_calls":[{"id":"c1","name":"read","input":)" + large +
           R"(},{"id":")" + long_id + R"(","name":"write","input":)" + large + R"(}],"text":")" + long_id +
           "\"}"},
      {"answers before the one who answered", false,
       "{" + head + R"("kind":"question_resolved","request_id":"q","answered":true,"answers":)" + large +
           R"(,"by":")" + long_id + "\"}"},
      {"an output nested as deep as the reader lets it go, before the kind", false,
       R"({"output":)" + deep + R"(,"ok":true,"call_id":")" + long_id + "\"," + head +
           R"("kind":"tool_result"})"},
      {"a kind named twice", false,
       R"({"output":)" + large + "," + head +
           R"("kind":"tool_result","ok":true,"call_id":"c","kind":"note"})"},
      {"a kind no event has", false,
       R"({"output":)" + large + R"(,"call_id":")" + long_id + "\"," + head + R"("kind":"no_such_kind"})"},
      // Each kind holding generic values, on both paths, those values read before a member that
      // allocates or fails.
      {"an output before a member of the wrong type", false,
       "{" + head + R"("kind":"tool_result","call_id":")" + long_id + R"(","output":)" + large +
           R"(,"ok":"not a boolean"})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"tool_result","call_id":")" + long_id + R"(","output":)" + large +
           R"(,"ok":"not a boolean"})"},
      {"the same with the kind last", false,
       R"({"output":)" + large + R"(,"ok":"not a boolean","call_id":")" + long_id + "\"," + head +
           R"("kind":"tool_result"})"},
      {"tool calls whose later one is malformed", false,
       "{" + head + R"("kind":"model_message","tool_calls":[{"id":"c1","name":"read","input":)" + large +
           R"(},{"id":")" + long_id + R"(","input":)" + large + R"(,"name":5}],"text":"t"})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"model_message","tool_calls":[{"id":"c1","name":"read","input":)" + large +
           R"(},{"id":")" + long_id + R"(","input":)" + large + R"(,"name":5}],"text":"t"})"},
      {"the same with the kind last", false,
       R"({"tool_calls":[{"id":"c1","name":"read","input":)" + large + R"(},{"id":")" + long_id +
           R"(","input":)" + large + R"(,"name":5}],)" + head + R"("kind":"model_message"})"},
      {"a tool invoked with nested input before its name", false,
       "{" + head + R"("kind":"tool_invoked","call":{"id":"c1","input":)" + large + R"(,"name":")" + long_id +
           R"("}})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"tool_invoked","call":{"id":"c1","input":)" + large + R"(,"name":")" + long_id +
           R"("}})"},
      {"answers from a parsed value", true,
       "{" + head + R"("kind":"question_resolved","request_id":"q","answered":true,"answers":)" + large +
           R"(,"by":")" + long_id + "\"}"},
      {"answers before a member of the wrong type", false,
       "{" + head + R"("kind":"question_resolved","request_id":"q","by":"u","answers":)" + large +
           R"(,"answered":"yes"})"},
      {"a form's values before the one who answered", false,
       "{" + head + R"("kind":"form_resolved","request_id":"f","answered":true,"values":)" + large +
           R"(,"by":")" + long_id + "\"}"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"form_resolved","request_id":"f","answered":true,"values":)" + large +
           R"(,"by":")" + long_id + "\"}"},
      {"the same with the kind last and a member of the wrong type", false,
       R"({"values":)" + large + R"(,"request_id":"f","by":"u","answered":1,)" + head +
           R"("kind":"form_resolved"})"},
      {"a form whose field's value and table's rows are nested", false,
       "{" + head + R"("kind":"form_asked","request_id":"f","form":{"sections":[{"fields":[{"key":"k",)" +
           R"("label":"l","type":"text","value":)" + large + R"(}],"table":{"columns":[],"rows":[[)" + large +
           "," + large + R"(]]}}],"title":")" + long_id + R"("}})"},
      {"the same from a parsed value", true,
       "{" + head + R"("kind":"form_asked","request_id":"f","form":{"sections":[{"fields":[{"key":"k",)" +
           R"("label":"l","type":"text","value":)" + large + R"(}],"table":{"columns":[],"rows":[[)" + large +
           "," + large + R"(]]}}],"title":")" + long_id + R"("}})"},
      {"the same with a later field malformed", false,
       "{" + head + R"("kind":"form_asked","request_id":"f","form":{"title":"t","sections":[{"fields":[)" +
           R"({"key":"k","label":"l","type":"text","value":)" + large + R"(},{"key":"k2","value":)" + large +
           R"(,"label":5,"type":"text"}]}]}})"},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcomes.txt";
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json value;
    base::JsonReader(c.text).read_value(value);
    auto read = [&]() -> std::string {
      base::JsonResult<SessionEvent> event =
          c.from_value ? decode_session_event_value(value) : read_session_event(c.text);
      if (!event) return "error " + event.error().message;
      // Writing it may run out as well; the event read goes without allocating then too.
      base::json::ReleaseValueOnExit release(base::json::value_ops<SessionEvent>(), &*event);
      return "value " + write_session_event(*event);
    };
    test_support::AllocationSweep sweep = test_support::sweep_same_or_bad_alloc(report, read);
    EXPECT_TRUE(sweep.failures.empty()) << test_support::failures_text(sweep);
    EXPECT_EQ(sweep.reached, sweep.allocations + 1);
    EXPECT_GT(sweep.outcomes["bad_alloc"], 0);
  }
}

// A session's log read back whole and as windows, its events holding nested generic values and one
// of its lines malformed: each allocation failing gives the same events or lets the failure reach
// the caller, and the events read before it go without allocating.
TEST(DispatchNthAllocation, EachAllocationOfASessionLogsReadingFailingGivesTheSameOrReachesTheCaller) {
  const std::string large = many_large_members(4);
  const std::string head = R"("ts":"2025-03-04T05:06:07Z",)";
  test_support::TempDir dir;
  auto opened = store_open(dir.path() / "data");
  ASSERT_TRUE(opened);
  std::shared_ptr<FileSessionStore> store = *opened;
  const fs::path log = dir.path() / "data" / "sessions" / "s1" / "log.jsonl";
  fs::create_directories(log.parent_path());
  test_support::write_file(
      log, R"({"seq":1,)" + head + R"("kind":"tool_result","call_id":"c1","ok":true,"output":)" + large +
               "}\n" + R"({"seq":2,)" + head + R"("kind":"tool_result","call_id":"c2","output":)" + large +
               R"(,"ok":"not a boolean"})" + "\n" + R"({"seq":3,)" + head +
               R"("kind":"model_message","tool_calls":[{"id":"c3","name":"read","input":)" + large + "}]}\n" +
               R"({"seq":4,)" + head + R"("kind":"note","text":"last"})" + "\n");
  // Logs past what one read takes: a hole that reads as no line, then the lines given.
  const auto write_long_log = [&](const std::string& session, const std::string& lines) {
    const fs::path long_log = dir.path() / "data" / "sessions" / session / "log.jsonl";
    fs::create_directories(long_log.parent_path());
    test_support::write_file(long_log, "");
    fs::resize_file(long_log, base::kStoredFileLimit + 1);
    std::ofstream out(long_log, std::ios::app | std::ios::binary);
    out << "\n" << lines;
  };
  // A result whose call is left unread and the turn after it, so that the read drops the result.
  write_long_log("s2", R"({"seq":5,)" + head + R"("kind":"tool_result","call_id":"c0","ok":true,"output":)" +
                           large + "}\n" + R"({"seq":6,)" + head +
                           R"("kind":"turn_started","turn":2,"user_input":"next"})" + "\n");
  // No turn begins: the result whose call is left unread is dropped, and the call, its result and
  // the note after them move over it with their values.
  write_long_log("s3", R"({"seq":5,)" + head + R"("kind":"tool_result","call_id":"c0","ok":true,"output":)" +
                           large + "}\n" + R"({"seq":6,)" + head +
                           R"("kind":"model_message","tool_calls":[{"id":"c4","name":"read","input":)" +
                           large + "}]}\n" + R"({"seq":7,)" + head +
                           R"("kind":"tool_result","call_id":"c4","ok":true,"output":)" + large + "}\n" +
                           R"({"seq":8,)" + head + R"("kind":"note","text":"last"})" + "\n");
  const auto written = [](std::vector<SessionEvent>& events) {
    base::json::ReleaseValueOnExit release(base::json::value_ops<std::vector<SessionEvent>>(), &events);
    std::string text;
    for (const SessionEvent& event : events) text += write_session_event(event) + "\n";
    return text;
  };
  struct LogCase {
    const char* name;
    std::function<std::string()> read;
  };
  const LogCase cases[] = {
      {"the whole log",
       [&]() -> std::string {
         AppResult<LoadedSession> loaded = store->load_session("s1");
         if (!loaded) return "error " + loaded.error().text;
         return "value " + written(loaded->log.events);
       }},
      {"a window of its last lines",
       [&]() -> std::string {
         AppResult<EventWindow> window = store->read_event_window("s1", 3, std::nullopt);
         if (!window) return "error " + window.error().text;
         return "value " + written(window->events);
       }},
      {"a window before a line",
       [&]() -> std::string {
         AppResult<EventWindow> window = store->read_event_window("s1", 3, 4);
         if (!window) return "error " + window.error().text;
         return "value " + written(window->events);
       }},
      {"a log read from its tail, a result before the turn dropped",
       [&]() -> std::string {
         AppResult<LoadedSession> loaded = store->load_session("s2");
         if (!loaded) return "error " + loaded.error().text;
         return "value " + written(loaded->log.events);
       }},
      {"a log read from its tail without a turn, a result without its call dropped",
       [&]() -> std::string {
         AppResult<LoadedSession> loaded = store->load_session("s3");
         if (!loaded) return "error " + loaded.error().text;
         return "value " + written(loaded->log.events);
       }},
  };
  const fs::path report = dir.path() / "outcomes.txt";
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.read().substr(0, 6), "value ");
    test_support::AllocationSweep sweep = test_support::sweep_same_or_bad_alloc(report, c.read);
    EXPECT_TRUE(sweep.failures.empty()) << test_support::failures_text(sweep);
    EXPECT_EQ(sweep.reached, sweep.allocations + 1);
    EXPECT_GT(sweep.outcomes["bad_alloc"], 0);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_nth_allocation_test
