// The pending-questions and pending-forms registries, their reply channel and the shared wait.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <thread>

#include "agent/core/pending_interactions.hpp"
#include "base/json_record.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Walks a pending request through its whole life: a test registers it, moves the returned wait
// into a coroutine launched by `start`, polls the io_context so that the coroutine suspends, then
// ends the wait and reads the outcome. The wait object owns the registry entry, so destroying the
// wait, or the coroutine frame that holds it, also removes the request from the listing. Because
// the wait is moved away, tests copy `request_id` out first. Questions and forms follow the same
// path, and the last test joins both registries under the rule that a session waits for one thing
// at a time.
AskQuestion question(std::string id) {
  AskQuestion q;
  q.id = std::move(id);
  q.question = "Q?";
  q.options = {AskOption{"A", ""}, AskOption{"B", ""}};
  return q;
}

// The waiting side of a turn: owns its wait, as the tool step's frame does.
asio::awaitable<InteractionOutcome> wait_question(PendingQuestions registry, PendingQuestionWait wait) {
  // `wait` and `registry` are by-value parameters, so they live in this coroutine's frame and
  // outlast the inner await that uses them. When the frame is destroyed early, the wait goes with
  // it.
  co_return co_await await_question(wait, registry);
}
asio::awaitable<InteractionOutcome> wait_form(PendingForms registry, PendingFormWait wait) {
  // The form wait needs just the time-out, where the question wait is handed the registry itself.
  co_return co_await await_form(wait, registry.timeout());
}

// Starts a waiter on `io`; its outcome lands in `out`.
template <class Task>
void start(asio::io_context& io, Task task, std::optional<InteractionOutcome>& out) {
  // `out` is captured by reference, so the caller's optional must still exist whenever the handler
  // runs. No coroutine code runs here yet; the caller has to poll or run `io` first.
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, InteractionOutcome outcome) {
    // An exception leaves `out` empty, so a waiter that threw shows up as a failed check on the
    // optional.
    if (!e) out = std::move(outcome);
  });
}

std::string capture_stderr(const std::function<void()>& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

TEST(PendingQuestions, RegistersUnderDistinctRandomIdsAndLists) {
  const PendingQuestions registry = PendingQuestions::with_timeout(50ms);
  // A registry made with a time-out counts as attended; a default-made one is unattended and
  // reports no time-out.
  EXPECT_TRUE(registry.attended());
  EXPECT_FALSE(PendingQuestions().attended());
  EXPECT_FALSE(PendingQuestions().timeout());
  // The three waits are kept in named variables because a discarded result would take its entry
  // away before the listing is checked.
  auto first = registry.register_questions("s1", {question("a")});
  auto second = registry.register_questions("s1", {question("b")});
  auto other = registry.register_questions("s2", {question("c")});
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.request_id, uuid)) << first.request_id;
  EXPECT_TRUE(std::regex_match(second.request_id, uuid)) << second.request_id;
  EXPECT_NE(first.request_id, second.request_id);
  EXPECT_EQ(registry.list("s1").size(), 2u);
  EXPECT_EQ(registry.list().size(), 3u);
  EXPECT_TRUE(registry.list("s3").empty());
  const auto listed = registry.list("s2");
  ASSERT_EQ(listed.size(), 1u);
  // The whole text is compared, so key order and the defaults count too: an empty header and
  // `from` are written out, as is `multiple` when false.
  EXPECT_EQ(
      base::json::encode(listed[0]),
      R"({"request_id":")" + other.request_id +
          R"(","session_id":"s2","questions":[{"id":"c","header":"","question":"Q?","options":[{"label":"A","description":""},{"label":"B","description":""}],"multiple":false,"from":""}]})");
  // The entries go although `first`, `second` and `other` are still alive, so cancelling does not
  // depend on the waits being dropped.
  registry.cancel_all();
  EXPECT_TRUE(registry.list().empty());
}

TEST(PendingQuestions, RefusesAForeignSessionAndDeliversTheOwnersAnswer) {
  asio::io_context io;
  const PendingQuestions registry = PendingQuestions::with_timeout(10s);
  auto wait = registry.register_questions("owner", {question("scene"), question("budget")});
  // Copied before the move below, since `wait` can't be relied on for its id afterwards.
  const std::string id = wait.request_id;
  std::optional<InteractionOutcome> outcome;
  start(io, wait_question(registry, std::move(wait)), outcome);
  io.poll();  // the waiter is suspended now

  // Starts as true so that the check below proves the refusal was really returned.
  bool delivered = true;
  const std::string line = capture_stderr([&] { delivered = registry.answer(id, {{"A"}}, "intruder"); });
  EXPECT_FALSE(delivered);
  EXPECT_EQ(line, "[question] 提问 " + id + " 属于会话 owner，拒绝来自会话 intruder 的回答\n");
  // An empty session id is no wildcard: it is refused like a foreign one, for answers and
  // dismissals alike. None of the four refusals uses up the entry, which is still listed
  // afterwards.
  EXPECT_FALSE(registry.answer(id, {{"A"}}, ""));
  EXPECT_FALSE(registry.dismiss(id, ""));
  EXPECT_FALSE(registry.dismiss(id, "intruder"));
  EXPECT_EQ(registry.list("owner").size(), 1u);

  EXPECT_TRUE(registry.answer(id, {{"A"}}, "owner"));
  // `io` has not run since the first answer, so the waiter has not resumed yet. The entry is
  // already spent at delivery, not at wake-up.
  EXPECT_FALSE(registry.answer(id, {{"A"}}, "owner"));  // resolved once
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->answered);
  EXPECT_EQ(outcome->by, "user");
  // Two questions were asked and one answer list came, so `scene` gets ["A"] and `budget` an empty
  // list.
  EXPECT_EQ(outcome->value.dump(), R"({"scene":["A"],"budget":[]})");
  EXPECT_TRUE(registry.list().empty());
}

TEST(PendingQuestions, BuildsTheAnswersObjectInQuestionOrder) {
  const PendingQuestions registry;
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> answers;
    std::string expected;
  };
  // Answer lists pair with questions by position. Surplus lists are ignored, so x, y, z for one
  // question leaves ["x"], and missing ones become empty. A repeated id keeps its first place but
  // takes its last answer: same, other, same with 1, 2, 3 gives same=3, then other=2.
  const std::vector<Case> cases = {
      {{"only"}, {{"x"}, {"y"}, {"z"}}, R"({"only":["x"]})"},
      {{"b", "a"}, {{"1", "2"}, {}}, R"({"b":["1","2"],"a":[]})"},
      {{"same", "other", "same"}, {{"1"}, {"2"}, {"3"}}, R"({"same":["3"],"other":["2"]})"},
      {{"q1"}, {}, R"({"q1":[]})"},
  };
  for (const auto& c : cases) {
    std::vector<AskQuestion> asked;
    for (const auto& id : c.ids) asked.push_back(question(id));
    auto wait = registry.register_questions("s", std::move(asked));
    // Nobody is waiting yet, so the reply has to be kept in the wait's own receiver until the
    // coroutine looks for it.
    ASSERT_TRUE(registry.answer(wait.request_id, c.answers, "s"));
    // A reply that arrived before the wait began is taken at once.
    asio::io_context io;
    std::optional<InteractionOutcome> outcome;
    start(io, wait_question(registry, std::move(wait)), outcome);
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value.dump(), c.expected);
  }
}

TEST(PendingQuestions, EndsWaitsByDismissalCancellationTimeoutAndDrop) {
  asio::io_context io;
  const PendingQuestions registry = PendingQuestions::with_timeout(50ms);
  std::optional<InteractionOutcome> dismissed, canceled_a, canceled_b, other, timed_out, removed;
  auto d = registry.register_questions("s0", {question("a")});
  const std::string dismissed_id = d.request_id;
  start(io, wait_question(registry, std::move(d)), dismissed);
  auto a = registry.register_questions("s1", {question("a")});
  auto b = registry.register_questions("s1", {question("b")});
  auto c = registry.register_questions("s2", {question("c")});
  const std::string other_id = c.request_id;
  start(io, wait_question(registry, std::move(a)), canceled_a);
  start(io, wait_question(registry, std::move(b)), canceled_b);
  // The time-out comes from the registry passed to the waiter, not the one that filed the
  // question. This entry sits in the 50 ms registry but is awaited for 10 s, so it outlives the
  // time-out tested below.
  start(io, wait_question(PendingQuestions::with_timeout(10s), std::move(c)), other);
  auto r = registry.register_questions("s4", {question("r")});
  const std::string removed_id = r.request_id;
  // Awaited through a default registry, which has no time-out, so `remove` is what ends this wait.
  start(io, wait_question(PendingQuestions(), std::move(r)), removed);
  io.poll();

  EXPECT_TRUE(registry.dismiss(dismissed_id, "s0"));
  registry.cancel_session("s1");
  registry.remove(removed_id);
  EXPECT_FALSE(registry.has_pending("s1"));
  EXPECT_TRUE(registry.has_pending("s2"));
  auto t = registry.register_questions("s3", {question("t")});
  // The loop takes one handler at a time and stops once `timed_out` is set. A plain run() would
  // also wait for `other`, which nobody has answered yet.
  start(io, wait_question(registry, std::move(t)), timed_out);
  while (!timed_out) io.run_one();  // the 50 ms time-out ends the last waiter
  ASSERT_TRUE(dismissed && canceled_a && canceled_b && timed_out && removed);
  // A dismissal is credited to "user" just as an answer is; `answered` being false tells the two
  // apart.
  EXPECT_EQ(*dismissed, (InteractionOutcome{false, Json::object(), "user"}));
  EXPECT_EQ(canceled_a->by, "canceled");
  EXPECT_EQ(canceled_b->by, "canceled");
  // `remove` sends no answer, and the waiter reports that as "canceled", the same word a cancelled
  // session gives.
  EXPECT_EQ(removed->by, "canceled");
  EXPECT_EQ(*timed_out, (InteractionOutcome{false, Json::object(), "timeout"}));
  EXPECT_FALSE(registry.has_pending("s3"));
  EXPECT_FALSE(other);  // the other session still waits
  EXPECT_TRUE(registry.has_pending("s2"));
  ASSERT_TRUE(registry.answer(other_id, {{"A"}}, "s2"));
  io.run();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->answered);
}

TEST(PendingQuestions, ADroppedWaiterLeavesNothingBehind) {
  const PendingQuestions registry = PendingQuestions::with_timeout(50ms);
  {
    // The turn is cancelled while it waits: its frame goes with the runtime.
    asio::io_context io;
    std::optional<InteractionOutcome> outcome;
    start(io, wait_question(registry, registry.register_questions("s", {question("a")})), outcome);
    io.poll();
    EXPECT_TRUE(registry.has_pending("s"));
  }
  // Destroying `io` destroyed the suspended frame and the wait inside it, which took the entry
  // out. The handler never ran.
  EXPECT_FALSE(registry.has_pending("s"));
  EXPECT_TRUE(registry.list().empty());

  // A receiver dropped while its guard lives on is swept by the next look.
  auto wait = registry.register_questions("s", {question("a")});
  { ReplyReceiver gone = std::move(wait.reply); }
  EXPECT_EQ(registry.list().size(), 0u);
  EXPECT_FALSE(registry.has_pending("s"));
  // Only `reply` was moved out of `wait`, so its id is still readable, but the swept entry can no
  // longer be answered.
  EXPECT_FALSE(registry.answer(wait.request_id, {}, "s"));
}

TEST(PendingQuestions, AnAnswerFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  const PendingQuestions registry = PendingQuestions::with_timeout(30s);
  for (int round = 0; round < 20; ++round) {
    auto wait = registry.register_questions("s", {question("a")});
    const std::string id = wait.request_id;
    std::optional<InteractionOutcome> outcome;
    // The answer below may land before the coroutine starts waiting or after it has suspended;
    // repeated rounds give both orders a chance, and either must wake it.
    start(io, wait_question(registry, std::move(wait)), outcome);
    std::thread runner([&io] { io.run(); });
    while (!registry.answer(id, {{"A"}}, "s")) std::this_thread::yield();
    // The outcome is written on the runner thread, so it may be read only after the join.
    runner.join();
    // run() leaves the context stopped when it has no work left; without a restart the next
    // round's run() would return at once.
    io.restart();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->answered);
  }
}

FormSpec card(std::string title) {
  FormSpec form;
  form.title = std::move(title);
  return form;
}

TEST(PendingForms, SubmitsDismissesAndRefusesAForeignSession) {
  asio::io_context io;
  const PendingForms registry = PendingForms::with_timeout(10s);
  EXPECT_FALSE(PendingForms().attended());
  auto first = registry.register_form("owner", card("A"));
  auto second = registry.register_form("owner", card("B"));
  registry.register_form("other", card("C"));  // its wait is dropped at once
  EXPECT_NE(first.request_id, second.request_id);
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(first.request_id.size(), 36u);
  EXPECT_EQ(registry.list("owner").size(), 2u);
  EXPECT_EQ(registry.list().size(), 2u);
  EXPECT_FALSE(registry.has_pending("other"));

  const std::string id = first.request_id;
  const std::string second_id = second.request_id;
  std::optional<InteractionOutcome> submitted, dismissed;
  start(io, wait_form(registry, std::move(first)), submitted);
  start(io, wait_form(registry, std::move(second)), dismissed);
  io.poll();

  bool delivered = true;
  const std::string line =
      capture_stderr([&] { delivered = registry.submit(id, FormPayload{}, "intruder"); });
  EXPECT_FALSE(delivered);
  EXPECT_EQ(line, "[form] 表单 " + id + " 属于会话 owner，拒绝来自会话 intruder 的提交\n");
  EXPECT_FALSE(registry.dismiss(second_id, ""));
  EXPECT_EQ(registry.list("owner").size(), 2u);

  // `values` must be an object, so the array is refused while the payload is read. The form stays
  // pending, which lets the owner's well-formed payload through next.
  const std::string bad = capture_stderr(
      [&] { delivered = submit_form_payload(registry, id, Json::parse(R"({"values":[]})"), "owner"); });
  EXPECT_FALSE(delivered);
  EXPECT_EQ(bad, "[form] submit_form payload 结构非法（缺 outcome/values 等字段类型）\n");
  EXPECT_TRUE(submit_form_payload(
      registry, id, Json::parse(R"({"outcome":"rejected","remark":"ok","values":{"a":1}})"), "owner"));
  EXPECT_TRUE(registry.dismiss(second_id, "owner"));
  EXPECT_FALSE(registry.submit(second_id, FormPayload{}, "owner"));  // after the dismissal
  io.run();
  ASSERT_TRUE(submitted && dismissed);
  EXPECT_TRUE(submitted->answered);
  // Lists the payload left out are written as empty. `message` appears, even empty, because the
  // outcome is `rejected`.
  EXPECT_EQ(
      submitted->value.dump(),
      R"({"outcome":"rejected","values":{"a":1},"changed":[],"removed_rows":[],"remark":"ok","message":""})");
  EXPECT_EQ(*dismissed, (InteractionOutcome{false, Json::object(), "user"}));
  EXPECT_TRUE(registry.list().empty());
}

TEST(PendingForms, ReadsPayloadsAndBuildsTheResultObject) {
  struct Case {
    std::string payload;
    std::string result;  // "!" when unreadable
  };
  // Absent keys take defaults, but an explicit null is an error. An array is read by position:
  // outcome, values, changed, removed rows. The outcome word is kept as given, yet `message` is
  // written just for the exact spelling `rejected`, so `Rejected` loses its "m". Removed rows
  // can't be negative.
  const std::vector<Case> cases = {
      {R"({"values":{"k":"v"}})",
       R"({"outcome":"submitted","values":{"k":"v"},"changed":[],"removed_rows":[]})"},
      {R"({})", R"({"outcome":"submitted","values":{},"changed":[],"removed_rows":[]})"},
      {R"({"outcome":"Rejected","message":"m"})",
       R"({"outcome":"Rejected","values":{},"changed":[],"removed_rows":[]})"},
      {R"({"outcome":"rejected","message":"重填"})",
       R"({"outcome":"rejected","values":{},"changed":[],"removed_rows":[],"message":"重填"})"},
      {R"(["submitted",{"a":1},["a"],[2]])",
       R"({"outcome":"submitted","values":{"a":1},"changed":["a"],"removed_rows":[2]})"},
      {R"({"removed_rows":[-1]})", "!"},
      {R"({"changed":"a"})", "!"},
      {R"({"outcome":null})", "!"},
      {R"({"values":null})", "!"},
      {R"("submitted")", "!"},
  };
  for (const auto& c : cases) {
    const auto payload = decode_form_payload(Json::parse(c.payload));
    if (c.result == "!") {
      EXPECT_FALSE(payload) << c.payload;
    } else {
      ASSERT_TRUE(payload) << c.payload << ": " << payload.error().message;
      EXPECT_EQ(form_result_object(*payload).dump(), c.result);
    }
  }
}

TEST(PendingForms, TimesOutAndDropsAbandonedForms) {
  asio::io_context io;
  const PendingForms registry = PendingForms::with_timeout(50ms);
  std::optional<InteractionOutcome> outcome;
  start(io, wait_form(registry, registry.register_form("s", card("A"))), outcome);
  // Two seconds is an upper bound, not a delay: run_for returns as soon as the 50 ms time-out has
  // ended the wait.
  io.run_for(2s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->by, "timeout");
  EXPECT_FALSE(registry.has_pending("s"));
  EXPECT_TRUE(registry.list().empty());
}

TEST(PendingInteractions, FilesOnlyWhileTheSessionWaitsForNothing) {
  const PendingQuestions questions = PendingQuestions::with_timeout(10s);
  const PendingForms forms = PendingForms::with_timeout(10s);
  auto asked = register_questions_if_idle(questions, &forms, "s", {question("a")});
  ASSERT_TRUE(asked);
  EXPECT_EQ(questions.list("s").size(), 1u);
  EXPECT_FALSE(register_questions_if_idle(questions, &forms, "s", {question("b")}));
  // Passing no forms registry skips the forms check, but the questions registry is still
  // consulted, so the open question blocks this one.
  EXPECT_FALSE(register_questions_if_idle(questions, nullptr, "s", {question("b")}));
  EXPECT_FALSE(register_form_if_idle(questions, forms, "s", card("A")));
  EXPECT_TRUE(register_questions_if_idle(questions, &forms, "t", {question("b")}));  // dropped at once
  asked.reset();                                                                     // the wait ends

  auto shown = register_form_if_idle(questions, forms, "s", card("A"));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(register_questions_if_idle(questions, &forms, "s", {question("a")}));
  // A form is open for this session, yet registration succeeds because the forms are not
  // consulted. The result is a temporary, so the question is gone by the next line.
  EXPECT_TRUE(register_questions_if_idle(questions, nullptr, "s", {question("a")}));  // forms not asked
  EXPECT_FALSE(register_form_if_idle(questions, forms, "s", card("B")));
  shown.reset();
  EXPECT_FALSE(forms.has_pending("s"));

  // Racing registrations for one session: exactly one wins.
  for (int round = 0; round < 50; ++round) {
    // Both results live until the end of the round. If the winner's wait were dropped sooner, the
    // slower thread could find the session idle and succeed too. Leaving the scope frees the
    // session for the next round.
    std::optional<PendingQuestionWait> left;
    std::optional<PendingFormWait> right;
    std::thread other([&] { right = register_form_if_idle(questions, forms, "race", card("F")); });
    left = register_questions_if_idle(questions, &forms, "race", {question("q")});
    other.join();
    EXPECT_NE(left.has_value(), right.has_value());
  }
}

}  // namespace
}  // namespace agent
