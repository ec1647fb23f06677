// The scheduling of memory extractions: windows that only move the cursor, the one pending job
// behind a running one, and a session deleted while its run goes on.
#include "extraction_rig.hpp"

namespace agent::app::extraction_scheduler_test {
namespace {

namespace fs = std::filesystem;
using extraction_events::EventScript;
using extraction_rig::calls_answer;
using extraction_rig::text_answer;

class ExtractionScheduler : public extraction_rig::ExtractionRig {};

TEST_F(ExtractionScheduler, WindowsWithoutAnythingToExtractOnlyMoveTheCursor) {
  // Absolute, since the main agent is not confined to the memory directory and its calls are
  // matched by where the path leads.
  const std::string fact = (memory_dir() / "deploy.md").string();
  struct Case {
    std::string name;
    std::function<void(EventScript&)> fill;
    bool runs;
  } cases[] = {
      {"two characters", [](EventScript& s) { s.turn("好的", "嗯，还有别的事吗？我可以帮你整理一下"); },
       false},
      {"padded short text", [](EventScript& s) { s.turn("  12345 \n", "收到"); }, false},
      {"main agent wrote a fact",
       [&](EventScript& s) {
         s.turn("记住我们用 k8s 部署服务", "好");
         // A fact written by the main agent within the window makes an extraction needless, even
         // though the user's text is long enough for one.
         s.tool_calls({tool_call_new("c", "fs_write", Json{{"path", fact}, {"content", "x"}})});
       },
       false},
      {"main agent edited the index",
       [&](EventScript& s) {
         s.turn("记住我们用 k8s 部署服务", "好");
         // The index is in the memory directory but is not a fact, so editing it does not hold
         // back the run.
         s.tool_calls({tool_call_new("c", "fs_edit", Json{{"path", (memory_dir() / "MEMORY.md").string()}})});
       },
       true},
      {"main agent wrote outside the memory",
       [&](EventScript& s) {
         s.turn("记住我们用 k8s 部署服务", "好");
         // The same file name as the fact above, but outside the memory directory: the place
         // decides, not the name.
         s.tool_calls({tool_call_new("c", "fs_write", Json{{"path", (root() / "deploy.md").string()}})});
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A session per case, so each window starts from a cursor of 0 and no case sees another's
    // events.
    const std::string session = "s" + std::to_string(++n);
    const std::uint64_t last = append(session, c.fill);
    if (c.runs) server_->answer(text_answer("Nothing to save."));
    request(session, last);
    // Only a run gives a report. In the other cases the cursor is checked right after the request,
    // so it has to move within that call.
    if (c.runs) {
      EXPECT_EQ(next_report().outcome, "nothing-to-save") << c.name;
    }
    EXPECT_EQ(cursor(session), last) << c.name;
  }
  // Two of the five cases start a run, and both of their reports were taken in the loop.
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(reports_left(), 0u);

  // The next turn's window starts after the short one.
  const std::uint64_t last = turn("s1", "以后回答都用中文，请记住");
  server_->answer(text_answer("Nothing to save."));
  request("s1", last);
  // Session s1 was the first case, whose turn ended at sequence number 4. The new window starts
  // there, so the short turn is not in the text sent to the model.
  EXPECT_EQ(next_report().from, 4u);
  const std::string body = server_->bodies().back();
  EXPECT_EQ(body.find("用户：好的"), std::string::npos);
  EXPECT_NE(body.find("用户：以后回答都用中文"), std::string::npos);
}

TEST_F(ExtractionScheduler, WithoutWorkspaceModelOrNewEventsNothingHappens) {
  const std::uint64_t last = turn("s1", "请记住我喜欢简洁的回答");
  extraction_->run_memory_extraction("s1", std::nullopt, last, model_);
  extraction_->run_memory_extraction("s1", std::string("ws"), last, nullptr);
  // Both calls are turned down before a slot is made, so they leave no cursor behind that could
  // hide the events from a later request.
  EXPECT_FALSE(extraction_->slot_view("s1"));

  server_->answer(text_answer("Nothing to save."));
  request("s1", last);
  // Waits for the run to end; only then does the cursor stand at the last event for the repeated
  // request.
  next_report();
  request("s1", last);  // the cursor is not below the last sequence number
  EXPECT_FALSE(extraction_->slot_view("s1")->running);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ExtractionScheduler, TurnsEndingDuringARunLeaveOnlyTheNewestJobPending) {
  const std::uint64_t first = turn("s1", "第一轮：我们的仓库在 gitea 上");
  server_->answer(text_answer("Nothing to save."));
  request("s1", first, gated_);
  // Once the call has arrived its request is already built, so the turns added below cannot slip
  // into the first run.
  ASSERT_TRUE(gated_->wait_arrivals(1));

  const std::uint64_t second = turn("s1", "第二轮：默认分支叫 trunk");
  request("s1", second, gated_);
  const std::uint64_t third = turn("s1", "第三轮：发布走 tag 触发");
  request("s1", third, gated_);
  auto view = extraction_->slot_view("s1");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->running);
  // The running job has not moved the cursor yet, so the waiting window starts at 0 and not at the
  // end of the first turn. The third request replaced the second and took over its range.
  EXPECT_EQ(view->pending_from, 0u);
  EXPECT_EQ(view->pending_to, third);

  // Queued before the gate opens, because the pending job starts by itself when the first run
  // ends.
  server_->answer(text_answer("Nothing to save."));
  gated_->open();
  auto report = next_report();
  EXPECT_EQ(report.to, first);
  EXPECT_EQ(report.outcome, "nothing-to-save");
  report = next_report();
  // The window fixed when the job was queued is kept, although the first run has moved the cursor
  // meanwhile.
  EXPECT_EQ(report.from, 0u);
  EXPECT_EQ(report.to, third);
  view = extraction_->slot_view("s1");
  EXPECT_FALSE(view->running);
  EXPECT_FALSE(view->pending_to);
  EXPECT_EQ(view->cursor, third);
  const auto bodies = server_->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Three requests led to two model calls, and the dropped second job lost nothing: its turn is in
  // the wider window of the third.
  EXPECT_NE(bodies[1].find("第二轮"), std::string::npos);
  EXPECT_NE(bodies[1].find("第三轮"), std::string::npos);
}

TEST_F(ExtractionScheduler, DeletingTheSessionDuringItsRunCancelsItAndNothingFurtherRuns) {
  const std::uint64_t first = turn("s1", "记住：接口文档在 wiki 的 api 页");
  server_->answer(calls_answer({{"fs_write", Json{{"path", "api-docs.md"}, {"content", "x"}}}}));
  request("s1", first, gated_);
  // Makes sure the deletion hits a run that is inside its model call and not one that has yet to
  // start.
  ASSERT_TRUE(gated_->wait_arrivals(1));
  const std::uint64_t second = turn("s1", "再记住：测试环境在 staging 集群");
  request("s1", second, gated_);
  ASSERT_TRUE(extraction_->slot_view("s1")->pending_to);

  extraction_->session_deleted("s1");
  // The held call has to be let go, or the canceled run could not finish and the runtime thread
  // could not be joined at the end.
  gated_->open();
  const auto report = next_report();
  EXPECT_EQ(report.outcome, "canceled");
  EXPECT_FALSE(report.succeeded);
  // The scripted answer asks for this write, but the canceled run must not carry it out.
  EXPECT_FALSE(fs::exists(memory_dir() / "api-docs.md"));
  const std::string log = test_support::read_file(log_file());
  EXPECT_TRUE(log.ends_with(" | s1 | seq 0.." + std::to_string(first) + " | canceled | \n")) << log;

  const auto view = extraction_->slot_view("s1");
  ASSERT_TRUE(view);
  // The slot of a deleted session with a run stays, marked closed, and the pending job is gone.
  // The mark is what makes the later request do nothing.
  EXPECT_TRUE(view->closed);
  EXPECT_FALSE(view->running);
  EXPECT_FALSE(view->pending_to);
  EXPECT_EQ(view->cursor, 0u);
  request("s1", second, gated_);
  EXPECT_FALSE(extraction_->slot_view("s1")->running);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(reports_left(), 0u);
}

TEST_F(ExtractionScheduler, DeletingAnIdleSessionForgetsItsSlot) {
  // A text this short starts no run and only creates the slot. With nothing running, the deletion
  // can drop the slot at once instead of closing it.
  const std::uint64_t last = turn("s1", "好");
  request("s1", last);
  ASSERT_TRUE(extraction_->slot_view("s1"));
  extraction_->session_deleted("s1");
  EXPECT_FALSE(extraction_->slot_view("s1"));
}

}  // namespace
}  // namespace agent::app::extraction_scheduler_test
