// The pending-interaction requests over the agent core's question and form registries, the approval
// registry and the sub-task registry: reply shapes, the session check, and the listings with and
// without the optional registries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/app/approvals/pending_methods.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace agent::app::pending_methods_test {
namespace {

namespace asio = boost::asio;

// The parse result is dereferenced unchecked, so the text must be valid JSON; the payloads passed
// here are literals from a case table.
Json parse(std::string_view text) { return *base::parse_json_text(text, base::decode_json_value); }
// Comparing replies as written text checks key order as well as values: the expected strings put
// request_id before questions, which sorted keys would not.
std::string text(const Json& value) { return base::write_json_value(value); }

// Leaves the remaining fields at their defaults, which the listing test then expects as
// "multiple":false and "from":"". The second option has an empty description to show that it is
// still written out as "".
AskQuestion question(std::string id, std::string asked) {
  AskQuestion q;
  q.id = std::move(id);
  q.header = "范围";
  q.question = std::move(asked);
  q.options = {AskOption{"全部", "所有文件"}, AskOption{"部分", ""}};
  return q;
}

// Runs the action synchronously between starting and reading the capture, so only what it prints
// is returned. GoogleTest allows one stderr capture at a time, so an action must not call this
// helper itself.
std::string captured_stderr(const std::function<void()>& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

// The answer a waiting call reads once it awaits.
InteractionOutcome outcome_of(const PendingQuestions& registry, PendingQuestionWait& wait) {
  asio::io_context io;
  std::optional<InteractionOutcome> out;
  // The coroutine holds references to wait, registry and out. They stay valid because run() below
  // drives it before this function returns.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await await_question(wait, registry); }, asio::detached);
  io.run();
  // Dereferenced unchecked, so the request must be resolved before the helper is called; the
  // caller answers it first, and the wait can then finish within run().
  return *out;
}

// GoogleTest builds a new fixture for each test, so requests registered in one test do not show up
// in another. The question and form registries exist from the start, while the two pointers start
// null and are filled in by the tests that need them.
struct PendingMethods_ : ::testing::Test {
  PendingServices services{PendingQuestions(), PendingForms(), nullptr, nullptr};
};
using PendingMethods = PendingMethods_;

TEST_F(PendingMethods, ListsTheOneOpenQuestionOfASession) {
  auto wait = services.questions.register_questions("s1", {question("q1", "改哪些文件？")});
  // The request id is known only after registration, so it is spliced into the otherwise literal
  // reply.
  const std::string expected =
      R"({"pending":[{"request_id":")" + wait.request_id +
      R"(","session_id":"s1","questions":[{"id":"q1","header":"范围","question":"改哪些文件？",)"
      R"("options":[{"label":"全部","description":"所有文件"},{"label":"部分","description":""}],)"
      R"("multiple":false,"from":""}]}]})";
  EXPECT_EQ(text(list_pending_questions(services, std::string("s1"))), expected);
  EXPECT_EQ(text(list_pending_questions(services, std::string("s2"))), R"({"pending":[]})");
}

TEST_F(PendingMethods, WithoutASessionEverySessionsQuestionsAndFormsAreListed) {
  auto a = services.questions.register_questions("s1", {question("q1", "A?")});
  auto b = services.questions.register_questions("s2", {question("q2", "B?")});
  auto form = services.forms.register_form("s3", FormSpec{"报销单", "", "scroll", {}});
  const Json questions = list_pending_questions(services, std::nullopt);
  ASSERT_EQ(questions["pending"].size(), 2u);
  // A set keeps the check independent of the order in which the sessions are listed.
  std::set<std::string> sessions;
  for (const Json& item : questions["pending"]) sessions.insert(item["session_id"].get<std::string>());
  EXPECT_EQ(sessions, (std::set<std::string>{"s1", "s2"}));

  const Json forms = list_pending_forms(services, std::nullopt);
  ASSERT_EQ(forms["pending"].size(), 1u);
  EXPECT_EQ(forms["pending"][0]["request_id"], form.request_id);
  EXPECT_EQ(forms["pending"][0]["form"]["title"], "报销单");
  // Session s1 has an open question but no form, so the form listing must not pick up its
  // question.
  EXPECT_EQ(text(list_pending_forms(services, std::string("s1"))), R"({"pending":[]})");
}

TEST_F(PendingMethods, AnAnswerReachesTheWaitingCallOnceAndOnlyFromItsSession) {
  auto wait = services.questions.register_questions("s1", {question("q1", "A?"), question("q2", "B?")});
  const std::string id = wait.request_id;

  std::string refused = captured_stderr([&] {
    EXPECT_EQ(text(answer_question(services, id, {{"全部"}}, "s2")),
              R"({"resolved":false,"request_id":")" + id + R"("})");
  });
  // A refusal is reported on stderr with both session ids, and the next check shows that the
  // question stays open for its owner.
  EXPECT_EQ(refused, "[question] 提问 " + id + " 属于会话 s1，拒绝来自会话 s2 的回答\n");
  EXPECT_EQ(services.questions.list().size(), 1u);
  // An empty session id does not act as a wildcard: it is refused like a foreign session.
  EXPECT_FALSE(answer_question(services, id, {{"全部"}}, "")["resolved"]);

  EXPECT_EQ(text(answer_question(services, id, {{"全部"}}, "s1")),
            R"({"resolved":true,"request_id":")" + id + R"("})");
  // The second answer comes from the right session but finds nothing open. The outcome read below
  // still holds the first answer, so a late one does not overwrite it.
  EXPECT_FALSE(answer_question(services, id, {{"部分"}}, "s1")["resolved"]);
  const InteractionOutcome outcome = outcome_of(services.questions, wait);
  EXPECT_TRUE(outcome.answered);
  // Answers are matched to questions by position. One inner list was sent for two questions, so q1
  // gets ["全部"] and the unanswered q2 gets an empty list.
  EXPECT_EQ(text(outcome.value), R"({"q1":["全部"],"q2":[]})");
}

TEST_F(PendingMethods, DismissingAQuestionOrAFormResolvesItForItsSessionOnly) {
  auto question_wait = services.questions.register_questions("s1", {question("q1", "A?")});
  auto form_wait = services.forms.register_form("s1", FormSpec{"表", "", "scroll", {}});
  // The refused dismissals must leave both requests open, since the same ids are dismissed
  // successfully from s1 right after.
  EXPECT_FALSE(dismiss_question(services, question_wait.request_id, "s2")["resolved"]);
  EXPECT_FALSE(dismiss_form(services, form_wait.request_id, "s2")["resolved"]);
  EXPECT_EQ(text(dismiss_question(services, question_wait.request_id, "s1")),
            R"({"resolved":true,"request_id":")" + question_wait.request_id + R"("})");
  EXPECT_EQ(text(dismiss_form(services, form_wait.request_id, "s1")),
            R"({"resolved":true,"request_id":")" + form_wait.request_id + R"("})");
  EXPECT_FALSE(dismiss_form(services, form_wait.request_id, "s1")["resolved"]);
  EXPECT_EQ(text(list_pending_forms(services, std::nullopt)), R"({"pending":[]})");
}

TEST_F(PendingMethods, SubmitFormRefusesAPayloadThatIsNoFormPayload) {
  auto wait = services.forms.register_form("s1", FormSpec{"表", "", "scroll", {}});
  const std::string id = wait.request_id;
  struct Case {
    const char* payload;
    const char* session;
    bool resolved;
    // Null selects the wrong-session message, which contains the run-time request id and so cannot
    // be a table literal. An empty string instead demands that nothing is printed.
    const char* diagnostic;
  };
  // The rows share one form, so their order matters. The malformed and foreign submissions come
  // first and leave it open, the fourth row resolves it, and the identical fifth row then gets
  // false without a diagnostic.
  const Case cases[] = {
      {R"("提交")", "s1", false, "[form] submit_form payload 结构非法（缺 outcome/values 等字段类型）\n"},
      {R"({"outcome":"submitted","values":[]})", "s1", false,
       "[form] submit_form payload 结构非法（缺 outcome/values 等字段类型）\n"},
      {R"({"outcome":"submitted","values":{"a":1}})", "s2", false, nullptr},
      {R"({"outcome":"submitted","values":{"a":1}})", "s1", true, ""},
      {R"({"outcome":"submitted","values":{"a":1}})", "s1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.payload) + " from " + c.session);
    Json reply;
    const std::string err =
        captured_stderr([&] { reply = submit_form(services, id, parse(c.payload), c.session); });
    EXPECT_EQ(text(reply), std::string(R"({"resolved":)") + (c.resolved ? "true" : "false") +
                               R"(,"request_id":")" + id + R"("})");
    if (c.diagnostic)
      EXPECT_EQ(err, c.diagnostic);
    else
      EXPECT_EQ(err, "[form] 表单 " + id + " 属于会话 s1，拒绝来自会话 s2 的提交\n");
  }
}

TEST_F(PendingMethods, ApprovalsAndSubtasksAreEmptyWithoutTheirRegistries) {
  EXPECT_EQ(text(list_pending_approvals(services, "s1")), R"({"pending":[]})");
  EXPECT_EQ(text(list_active_subtasks(services, "s1")), R"({"active":[]})");
}

TEST_F(PendingMethods, ApprovalsAreListedForExactlyTheirSession) {
  services.approvals = std::make_shared<ApprovalRegistry>();
  asio::io_context io;
  // Starts a call that stays suspended in request_approval until its approval is resolved. The
  // lambda owns copies of the registry pointer and both strings, because it runs only later,
  // inside run().
  auto ask = [&](std::string session, std::string call_id) {
    asio::co_spawn(
        io,
        [registry = services.approvals, session = std::move(session),
         call_id = std::move(call_id)]() -> asio::awaitable<void> {
          ToolCall call{call_id, "fs_write", Json{{"path", "a.txt"}}};
          co_await registry->request_approval(session, std::move(call), "写文件", std::nullopt);
        },
        asio::detached);
  };
  ask("s1", "c1");
  ask("", "c0");
  Json for_s1, for_none, for_other;
  // Queued after both asks, so the requests are registered by the time it runs on the single
  // thread. The listings must precede the clearing, which empties the registry and ends both waits
  // so the coroutines can finish.
  asio::post(io, [&] {
    for_s1 = list_pending_approvals(services, "s1");
    for_none = list_pending_approvals(services, "");
    for_other = list_pending_approvals(services, "s2");
    services.approvals->clear_all_approvals();
  });
  io.run();
  ASSERT_EQ(for_s1["pending"].size(), 1u);
  EXPECT_EQ(for_s1["pending"][0]["call_id"], "c1");
  EXPECT_EQ(for_s1["pending"][0]["tool"], "fs_write");
  EXPECT_EQ(for_s1["pending"][0]["reason"], "写文件");
  // Here an empty session id is a key of its own: it lists c0 alone, not the approvals of s1 as
  // well.
  ASSERT_EQ(for_none["pending"].size(), 1u);
  EXPECT_EQ(for_none["pending"][0]["call_id"], "c0");
  EXPECT_EQ(text(for_other), R"({"pending":[]})");
}

TEST_F(PendingMethods, ActiveSubtasksKeepTheRegistrysOrderAndExactStartTimes) {
  services.tasks = TaskHub::create(2);
  // t2 is registered first and has the later start time, so sorting by id or by time would both
  // fail the check. Its start time is above 2^53 and would lose digits if it passed through a
  // double.
  services.tasks->register_subtask("s1",
                                   ActiveSubtask{"t2", "查资料", "explore", 1766016000123456789u, true, {}});
  services.tasks->register_subtask("s1", ActiveSubtask{"t1", "写代码", "general-purpose", 5, false, {}});
  EXPECT_EQ(
      text(list_active_subtasks(services, "s1")),
      R"({"active":[{"task_id":"t2","description":"查资料","subagent_type":"explore","background":true,)"
      R"("started_at_ms":1766016000123456789},{"task_id":"t1","description":"写代码",)"
      R"("subagent_type":"general-purpose","background":false,"started_at_ms":5}]})");
  EXPECT_EQ(text(list_active_subtasks(services, "s9")), R"({"active":[]})");
}

}  // namespace
}  // namespace agent::app::pending_methods_test
