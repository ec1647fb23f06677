// The approval registry on its own: answers and their notes, the time-out, a second request under
// one key, the cancel token, withdrawing a session's or every approval, the standing permissions and
// the listing shown to the workbench.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/app/approvals/approval_registry.hpp"

namespace agent::app::approvals_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs approval requests as coroutines on one io_context, with test steps queued behind them. Each
// request writes its result to a numbered slot, while the steps resolve, cancel or inspect the
// registry as the requests wait. Once the context has run out of work, the tests compare the slots
// with the expected answers. The last test answers from a second thread, and the one on standing
// permissions needs no coroutine at all.
constexpr auto kShort = std::chrono::milliseconds(50);

// Arguments are taken by value because the coroutine starts and resumes after the spawning call
// has returned, when references to its temporaries would dangle. The slot behind `out` is not
// owned and must outlive the coroutine.
asio::awaitable<void> ask(std::shared_ptr<ApprovalRegistry> registry, std::string session, ToolCall call,
                          std::optional<std::string> group, std::optional<CancelToken> cancel,
                          std::optional<ApprovalAnswer>* out) {
  if (group)
    *out = co_await registry->request_group_approval(std::move(session), std::move(call), std::move(*group),
                                                     "why", std::move(cancel));
  else
    *out = co_await registry->request_approval(std::move(session), std::move(call), "why", std::move(cancel));
}

// Requests run on one thread. Each request files its call before it first waits, so a step queued
// after the requests sees them filed.
struct Bench {
  // The short default lets a test leave a request unanswered and still finish quickly. Tests that
  // pass 10s do so to keep the time-out from being what ends the request.
  explicit Bench(std::chrono::nanoseconds timeout = kShort)
      : registry(std::make_shared<ApprovalRegistry>(timeout)) {}

  asio::io_context io;
  std::shared_ptr<ApprovalRegistry> registry;
  // Running requests hold pointers to their slots, and a deque keeps those valid when emplace_back
  // adds another. A vector could move its elements and leave the pointers dangling.
  std::deque<std::optional<ApprovalAnswer>> answers;

  // The answer of this request lands in answers[n], n counting requests from 0.
  void request(std::string session, std::string call_id, std::optional<std::string> group = std::nullopt,
               std::optional<CancelToken> cancel = std::nullopt, Json input = Json{{"path", "a.txt"}}) {
    answers.emplace_back();
    asio::co_spawn(
        io,
        ask(registry, std::move(session), ToolCall{std::move(call_id), "fs_write", std::move(input)},
            std::move(group), std::move(cancel), &answers.back()),
        asio::detached);
  }
  void then(std::function<void()> step) { asio::post(io, std::move(step)); }
  // Runs `step` once request n has its answer, looking again after every other queued handler.
  void once_answered(std::size_t n, std::function<void()> step) {
    // Posts itself again instead of blocking, because the requests need this same thread to
    // finish. Slot n must exist by the time the first check runs.
    then([this, n, step = std::move(step)]() mutable {
      if (answers[n])
        step();
      else
        once_answered(n, std::move(step));
    });
  }
  // Returns only when no work is left, so each waiting request has to end by an answer, a cancel
  // or its time-out. Without the restart the context would stay stopped and a later run would
  // return at once.
  void run() {
    io.run();
    io.restart();
  }
  std::size_t listed(std::string_view session) const {
    return registry->pending_approvals_for_session(session).size();
  }
};

ApprovalAnswer user(bool approved, std::optional<std::string> note = std::nullopt) {
  return ApprovalAnswer{"user", approved, std::move(note)};
}
// Both are denials, as user(false) is; only the first field tells how the request ended, so
// comparing whole answers tells them apart.
const ApprovalAnswer kCanceled{"canceled", false, std::nullopt};
const ApprovalAnswer kTimeout{"timeout", false, std::nullopt};

TEST(ApprovalRegistry, AnswersKeepTheNoteOnlyOnADenialThatSaysSomething) {
  struct Case {
    bool approved;
    std::string note;
    ApprovalAnswer expected;
  };
  // An approval drops its note, whatever it says. A denial drops a note that is empty or blank,
  // and the ideographic space U+3000 counts as blank too. A note with other text is kept
  // unchanged, so " a b " keeps its outer spaces.
  const std::vector<Case> cases = {
      {true, "go ahead", user(true)},
      {true, "", user(true)},
      {false, "", user(false)},
      {false, "  ", user(false)},
      {false, "\u3000\t", user(false)},
      {false, " a b ", user(false, " a b ")},
      {false, "先备份", user(false, "先备份")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    Bench bench;
    bench.request("s1", "c1");
    bool delivered = false;
    bench.then([&] {
      EXPECT_EQ(bench.listed("s1"), 1u);
      delivered = bench.registry->resolve_pending_approval("s1", "c1", c.approved, c.note);
      // The call leaves the listing inside resolve itself: this step still holds the only thread,
      // so the waiting request has not resumed yet.
      EXPECT_EQ(bench.listed("s1"), 0u);
    });
    bench.run();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(bench.answers[0], c.expected);
    EXPECT_FALSE(bench.registry->resolve_pending_approval("s1", "c1", true, "")) << "answered once only";
  }
}

TEST(ApprovalRegistry, ATimedOutRequestLeavesTheListingAndALateAnswerReachesNoOne) {
  Bench bench;
  bench.request("s1", "c1");
  bench.then([&] { EXPECT_EQ(bench.listed("s1"), 1u); });
  // No step answers, so this run lasts until the 50 ms deadline ends the request.
  bench.run();
  EXPECT_EQ(bench.answers[0], kTimeout);
  EXPECT_EQ(bench.listed("s1"), 0u);
  EXPECT_EQ(bench.registry->pending_approval_group("s1", "c1"), std::nullopt);
  EXPECT_FALSE(bench.registry->resolve_pending_approval("s1", "c1", true, ""));
  EXPECT_FALSE(bench.registry->allows_all("s1"));
  EXPECT_EQ(ApprovalRegistry().timeout(), std::chrono::seconds(300));
  EXPECT_EQ(kApprovalTimeout, std::chrono::seconds(300));
}

TEST(ApprovalRegistry, AnAnswerReadyWithTheDeadlineWins) {
  // With a zero time-out the deadline has passed by the time the request waits, so it can find
  // both the deadline and an answer when it resumes. The answer must win, since resolve has
  // already reported it as delivered.
  Bench bench(0ns);
  bench.request("s1", "c1");
  bool delivered = false;
  bench.then([&] { delivered = bench.registry->resolve_pending_approval("s1", "c1", false, "x"); });
  bench.run();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(bench.answers[0], user(false, "x"));
}

TEST(ApprovalRegistry, ASecondRequestUnderTheSameKeyCancelsTheFirstAndKeepsItsOwnEntries) {
  Bench bench(10s);
  bench.request("s1", "c1", "fs");
  // Same key as the first request but another path and no group, so the checks below can tell
  // whose entries remain: "b.txt" without a group belongs to this one.
  bench.request("s1", "c1", std::nullopt, std::nullopt, Json{{"path", "b.txt"}});
  // Waits until the first request has fully ended, because its ending must not remove entries that
  // now belong to the second under the shared key.
  bench.once_answered(0, [&] {
    {  // the first request has ended; the newer one's entries are still there
      EXPECT_EQ(bench.answers[0], kCanceled);
      const auto listed = bench.registry->pending_approvals_for_session("s1");
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].summary, "b.txt");
      EXPECT_EQ(bench.registry->pending_approval_group("s1", "c1"), std::nullopt);
      EXPECT_TRUE(bench.registry->resolve_pending_approval("s1", "c1", true, ""));
    }
  });
  bench.run();
  EXPECT_EQ(bench.answers[0], kCanceled);
  EXPECT_EQ(bench.answers[1], user(true));
}

TEST(ApprovalRegistry, CancellingASessionDeniesItsRequestsAndLeavesTheOthersAndThePermissions) {
  Bench bench(10s);
  bench.registry->allow_group_add("A", "fs");
  bench.request("A", "c1");
  bench.request("A", "c2", "fs");
  bench.request("B", "c1");
  bench.then([&] {
    bench.registry->cancel_session_approvals("A");
    EXPECT_EQ(bench.listed("A"), 0u);
    EXPECT_EQ(bench.listed("B"), 1u);
  });
  // B still waits once A's requests have ended.
  bench.once_answered(1, [&] {
    // Nested so that the check runs after both of A's requests have ended, whichever ends first.
    bench.once_answered(0, [&] {
      EXPECT_FALSE(bench.answers[2]);
      EXPECT_TRUE(bench.registry->resolve_pending_approval("B", "c1", true, ""));
    });
  });
  bench.run();
  // Withdrawing a session gives a user denial without a note, unlike a replaced request or a
  // cancel token, which give kCanceled.
  EXPECT_EQ(bench.answers[0], user(false));
  EXPECT_EQ(bench.answers[1], user(false));
  EXPECT_EQ(bench.answers[2], user(true));
  EXPECT_TRUE(bench.registry->allows_group("A", "fs"));
}

TEST(ApprovalRegistry, ClearingDeniesEveryRequestAndDropsEveryPermission) {
  Bench bench(10s);
  bench.registry->allow_all_set("A");
  bench.registry->allow_group_add("B", "fs");
  bench.request("A", "c1");
  bench.request("", "c1");
  bench.then([&] {
    // Goes further than cancelling one session: the standing permissions of all sessions go too,
    // both the allow-all mark of A and the group mark of B.
    bench.registry->clear_all_approvals();
    EXPECT_EQ(bench.listed("A") + bench.listed(""), 0u);
  });
  bench.run();
  EXPECT_EQ(bench.answers[0], user(false));
  EXPECT_EQ(bench.answers[1], user(false));
  EXPECT_FALSE(bench.registry->allows_all("A"));
  EXPECT_FALSE(bench.registry->allows_group("B", "fs"));
}

TEST(ApprovalRegistry, StandingPermissionsPerSessionAndGroup) {
  ApprovalRegistry registry;
  EXPECT_FALSE(registry.allows_all("A"));
  EXPECT_FALSE(registry.allows_group("A", "fs"));
  registry.allow_all_set("A");
  registry.allow_group_add("A", "fs");
  registry.allow_group_add("B", "fs");
  registry.allow_group_add("B", "mcp:x");
  EXPECT_TRUE(registry.allows_all("A"));
  EXPECT_FALSE(registry.allows_all("B"));
  // Session ids and group names match by exact case: "a" is not "A", and below "FS" is not "fs".
  EXPECT_FALSE(registry.allows_all("a"));
  EXPECT_TRUE(registry.allows_group("B", "fs"));
  EXPECT_TRUE(registry.allows_group("B", "mcp:x"));
  EXPECT_FALSE(registry.allows_group("B", "FS"));
  EXPECT_FALSE(registry.allows_group("C", "fs"));

  // Removes both kinds of mark, allow-all and group. Forgetting a session that has none, as at the
  // end of this test, must simply do nothing.
  registry.forget_session_approvals("A");
  EXPECT_FALSE(registry.allows_all("A"));
  EXPECT_FALSE(registry.allows_group("A", "fs"));
  EXPECT_TRUE(registry.allows_group("B", "fs")) << "other sessions keep their marks";
  registry.forget_session_approvals("nobody");
}

TEST(ApprovalRegistry, TheListingShowsEachSessionsCallsWithTheirSummaryAndGroup) {
  Bench bench(10s);
  // One character more than the 240 a summary keeps, so the text is cut and the notice gives the
  // total of 241, while `full` still holds everything.
  const std::string long_text(241, 'x');
  bench.request("s1", "c1", "fs");
  // Has neither a path nor a cmd to show, so the summary is the whole input as compact JSON with
  // its keys in the order given, b before a.
  bench.request("s1", "c2", std::nullopt, std::nullopt, Json{{"b", 1}, {"a", "两"}});
  bench.request("", "c3", std::nullopt, std::nullopt, Json{{"cmd", long_text}});
  bench.then([&] {
    auto listed = bench.registry->pending_approvals_for_session("s1");
    // Sorted first so that the comparison does not depend on the order in which the registry lists
    // its calls.
    std::ranges::sort(listed, {}, &PendingApprovalInfo::call_id);
    // The second object has no "group" key at all: a missing group is left out rather than written
    // as null.
    EXPECT_EQ(
        pending_approvals_value(listed).dump(),
        R"([{"call_id":"c1","session_id":"s1","tool":"fs_write","reason":"why","summary":"a.txt","group":"fs"},)"
        R"({"call_id":"c2","session_id":"s1","tool":"fs_write","reason":"why","summary":"{\"b\":1,\"a\":\"两\"}"}])");
    EXPECT_EQ(bench.registry->pending_approval_group("s1", "c1"), "fs");
    EXPECT_EQ(bench.registry->pending_approval_group("s1", "c2"), std::nullopt);
    const auto empty = bench.registry->pending_approvals_for_session("");
    ASSERT_EQ(empty.size(), 1u) << "the empty id lists only the calls filed without a session";
    EXPECT_EQ(empty[0].summary, std::string(240, 'x') + "…（已截断：全文共 241 字符，请展开“显示全部”查看）");
    EXPECT_EQ(empty[0].full, long_text);
    EXPECT_TRUE(bench.registry->pending_approvals_for_session("s2").empty());
    EXPECT_FALSE(bench.registry->resolve_pending_approval("", "c1", true, "")) << "keys hold the session";
    // Ends the three requests still waiting; otherwise the run would last until their 10s
    // time-out.
    bench.registry->clear_all_approvals();
  });
  bench.run();
}

TEST(ApprovalRegistry, TheTurnsCancelTokenEndsTheRequestAsCanceled) {
  Bench bench(10s);
  CancelToken before;
  before.cancel();
  bench.request("s1", "c1", std::nullopt, before);
  CancelToken during;
  bench.request("s1", "c2", "fs", during);
  bench.then([&] {
    EXPECT_TRUE(bench.answers[0]) << "a set token ends the request before it is filed";
    EXPECT_EQ(bench.listed("s1"), 1u);
    // The request was given a copy of this token, so the cancel reaches it through state that the
    // copies share.
    during.cancel();
  });
  bench.run();
  EXPECT_EQ(bench.answers[0], kCanceled);
  EXPECT_EQ(bench.answers[1], kCanceled);
  EXPECT_EQ(bench.listed("s1"), 0u);
  EXPECT_FALSE(bench.registry->resolve_pending_approval("s1", "c2", true, ""));
}

TEST(ApprovalRegistry, AnswersFromAnotherThreadReachRequestsWaitingWithAToken) {
  Bench bench(10s);
  CancelToken token;
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) bench.request("s1", "c" + std::to_string(i), std::nullopt, token);
  std::thread answering;
  // The thread starts from a queued step so that all 20 calls are filed before the first resolve;
  // started earlier, it could meet a key that is not there yet.
  bench.then([&] {
    answering = std::thread([&] {
      for (int i = 0; i < kCalls; ++i)
        EXPECT_TRUE(bench.registry->resolve_pending_approval("s1", "c" + std::to_string(i), i % 2 == 0, "n"));
    });
  });
  bench.run();
  // The run can return while the thread is still leaving its loop, and destroying a std::thread
  // that has not been joined terminates the program.
  answering.join();
  // Each call carried the note "n", but only denials keep it: c2 ends as user(true), c3 as
  // user(false, "n").
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(bench.answers[i], i % 2 == 0 ? user(true) : user(false, "n")) << i;
}

}  // namespace
}  // namespace agent::app::approvals_test
