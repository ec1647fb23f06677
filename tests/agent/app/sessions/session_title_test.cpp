// Session titles: the mechanical title, the skill marker and its summary, the cleaning of the
// model's answer, and the naming task against the store, the bus and the session lock.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "agent/app/sessions/session_title.hpp"
#include "agent/app/turn/turn_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::session_title_test {
namespace {

using turn_test::run;
using turn_test::text_reply;
namespace asio = boost::asio;

// The first non-blank line is trimmed and kept up to 24 characters, counted as characters and not
// bytes: the thirty Chinese ones, three bytes each, are cut after the 24th and gain an ellipsis.
// Text that is blank throughout falls back to the fixed name.
TEST(SessionTitle, MechanicalTitles) {
  struct Case {
    std::string text;
    std::optional<std::string> display;
    std::string title;
  };
  const std::string a24(24, 'a');
  // In the marker rows a trimmed display name wins. A blank one falls back to a slash and the
  // first name listed, so "report、chart" gives "/report" and an empty list gives "/". Without the
  // closing bracket or the exact prefix the text is no marker, and the display name is then
  // ignored.
  const Case cases[] = {
      {"  \n  修复登录页的错误  \r\n第二行", std::nullopt, "修复登录页的错误"},
      {a24, std::nullopt, a24},
      {a24 + "b", std::nullopt, a24 + "…"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", std::nullopt,
       "一二三四五六七八九十一二三四五六七八九十一二三四…"},
      {" \t\n ", std::nullopt, "新会话"},
      {"", std::nullopt, "新会话"},
      {"[用户调用技能 report、chart] 本周", " 周报助手 ", "周报助手"},
      {"[用户调用技能 report、chart] 本周", " ", "/report"},
      {"[用户调用技能 ] 本周", std::nullopt, "/"},
      {"[用户调用技能 report 本周", "周报助手", "[用户调用技能 report 本周"},
      {"[用户调用 report] 本周", "周报助手", "[用户调用 report] 本周"},
  };
  for (const Case& c : cases) {
    // The view points into the table's own string, which outlives the call.
    std::optional<std::string_view> display;
    if (c.display) display = *c.display;
    EXPECT_EQ(mechanical_session_title(c.text, display), c.title) << c.text;
  }
}

TEST(SessionTitle, MarkerSummaries) {
  // The marker ends at the first closing bracket, so a later one stays in the rest, and the rest
  // keeps its leading space. Only the first of several names is returned.
  EXPECT_EQ(parse_skill_invocation_marker("[用户调用技能 a、b] x ]"), (SkillMarker{"a", " x ]"}));
  EXPECT_EQ(parse_skill_invocation_marker("[用户调用技能 a"), std::nullopt);
  EXPECT_EQ(skill_invocation_summary("[用户调用技能 report] 本周 ", "周报"),
            "调用技能 周报（report），参数：本周");
  // Blank arguments drop the whole parameter part, and an absent or blank display name leaves the
  // bare skill name. Text without a marker comes back unchanged, whatever the display name.
  EXPECT_EQ(skill_invocation_summary("[用户调用技能 report、x]  ", std::nullopt), "调用技能 report");
  EXPECT_EQ(skill_invocation_summary("[用户调用技能 report]", " "), "调用技能 report");
  EXPECT_EQ(skill_invocation_summary("写周报", "周报"), "写周报");
}

TEST(SessionTitle, GeneratedAnswersAreCleaned) {
  struct Case {
    std::optional<std::string> answer;
    bool with_skill;
    std::optional<std::string> title;
  };
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  // Quotes, spaces and a closing full stop come off in layers, so 「 '登录' 」 ends as 登录. An overlong
  // answer is cut to 24 characters without the ellipsis a mechanical title gets. An answer
  // starting with a slash gives no title.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"“修复登录错误”。", false, "修复登录错误"},
      {"「 '登录' 」", false, "登录"},
      {"  第一行\n第二行", false, "第一行"},
      {thirty, false, "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {"/compact", false, std::nullopt},
      {"  ", false, std::nullopt},
      {"Weekly-Report", true, std::nullopt},
      {"调用 weekly report 技能", true, std::nullopt},
      {"weekly_report技能调用", true, std::nullopt},
      {"周报 助手", true, std::nullopt},
      {"调用技能", true, "调用技能"},
      {"整理本周周报", true, "整理本周周报"},
      {"weekly_report", false, "weekly_report"},
  };
  // With a skill given, an answer that merely restates its name or display name is refused, even
  // with other case, with hyphens or spaces for the underscore, or with 调用 and 技能 around it. The
  // same "weekly_report" passes when no skill is given, and so does 调用技能 with no name in it.
  const InvokedSkill skill{"weekly_report", " 周报助手 "};
  for (const Case& c : cases) {
    std::optional<InvokedSkill> given;
    if (c.with_skill) given = skill;
    EXPECT_EQ(sanitize_generated_title(c.answer, given), c.title) << c.answer.value_or("<none>");
  }
}

// A model that answers only after a long wait (and stops when cancelled).
class LateModel final : public ChatModel {
 public:
  asio::awaitable<ModelOutcome> complete(const ModelRequest&) override {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Cancelling the wait makes this await throw, so the reply below is never produced then.
    co_await wait.async_wait(asio::use_awaitable);
    co_return text_reply("迟到的标题");
  }
  asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                         std::uint64_t) override {
    co_return co_await complete(request);
  }
  asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink&) override {
    co_return co_await complete(request);
  }
};

class TitleJobRig {
 public:
  // The receiver subscribes here, before a job can run, so it holds whatever the job publishes.
  // The members' order matters: the directory must exist before the store opens in it, and the
  // context before the bus takes its executor.
  TitleJobRig() : store(*store_open(dir / "data")), bus(io.get_executor()), receiver(bus.subscribe()) {
    SessionMeta meta;
    meta.id = "s1";
    meta.title = "机械名";
    meta.title_source = "auto";
    EXPECT_TRUE(store->save_meta(meta));
  }

  SessionTitleJob job(std::shared_ptr<ChatModel> chat) {
    SessionTitleJob out;
    out.session_id = "s1";
    out.user_text = "帮我修复登录";
    out.reply = "好的";
    out.model = std::move(chat);
    out.session_lock = lock;
    out.store = store;
    out.bus = bus;
    // The callback holds a pointer to the rig, so the rig must outlive the job and stay where it
    // is.
    out.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
    return out;
  }
  void run_job(SessionTitleJob job) {
    asio::co_spawn(io, generate_session_title(std::move(job)), asio::detached);
    // Returns once the context has no work left, so a call that was never abandoned would keep the
    // test here. The restart lets the same context run again.
    io.run();
    io.restart();
  }
  SessionMeta meta() { return **store->load_meta("s1"); }
  // Drains the receiver, so a second call returns only what was published since. An event of
  // another kind than a title change would make the get throw.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto item = receiver.try_receive()) {
      if (item->index() != 0) continue;
      const BusEvent& message = std::get<0>(*item);
      out.push_back(message.session_id + " " + message.topic.value_or("-") + " " +
                    std::get<EventKind::SessionTitleChanged>(message.event.kind).title);
    }
    return out;
  }

  test_support::TempDir dir;
  asio::io_context io;
  std::shared_ptr<FileSessionStore> store;
  EventBus bus;
  BusReceiver receiver;
  std::shared_ptr<base::AsyncMutex> lock = std::make_shared<base::AsyncMutex>();
  std::vector<std::string> diagnostics;
};

TEST(SessionTitle, TheNamingTaskWritesAndAnnouncesTheModelsTitle) {
  TitleJobRig rig;
  auto model = std::make_shared<turn_test::ScriptedModel>();
  model->replies = {text_reply("「修复登录问题」。")};
  rig.run_job(rig.job(model));
  ASSERT_EQ(model->requests.size(), 1u);
  const auto& message = std::get<RequestMessage::User>(model->requests[0].messages.at(0));
  // The single user message is the prompt, the user's text, a blank line and then the labelled
  // reply.
  EXPECT_EQ(message.text, std::string(kTitlePrompt) + "帮我修复登录\n\n助手回复：好的");
  EXPECT_EQ(rig.meta().title, "修复登录问题");
  EXPECT_EQ(rig.meta().title_source, "auto");
  EXPECT_EQ(rig.published(), std::vector<std::string>{"s1 titles 修复登录问题"});
  EXPECT_TRUE(rig.diagnostics.empty());
  EXPECT_FALSE(rig.lock->is_locked());
}

// The lock pointer is taken by value, so the coroutine's frame keeps the mutex alive while it
// waits.
asio::awaitable<void> note_lock_taken(std::shared_ptr<base::AsyncMutex> lock,
                                      std::vector<std::string>* woken) {
  base::AsyncLock taken = co_await lock->lock();
  woken->push_back("lock");
}

asio::awaitable<void> note_notice_read(BusReceiver* reader, std::vector<std::string>* woken) {
  auto item = co_await reader->receive();
  if (item) woken->push_back("notice");
}

// The notice goes out before the session's lock is let go: a rename waiting for the lock, and a
// reader of the bus, both wake from what the task does, and each wakes in the order of its cause.
TEST(SessionTitle, TheNoticeIsPublishedUnderTheSessionLock) {
  TitleJobRig rig;
  auto model = std::make_shared<turn_test::ScriptedModel>();
  model->replies = {text_reply("修复登录问题")};
  // Taken before the task starts, so the task can finish its model call but must stop before
  // writing the title. The one request seen after the poll shows that the call itself does not
  // wait for the lock.
  base::AsyncLock held = rig.lock->try_lock();
  ASSERT_TRUE(held.owns_lock());
  asio::co_spawn(rig.io, generate_session_title(rig.job(model)), asio::detached);
  rig.io.poll();  // the task now waits for the lock
  ASSERT_EQ(model->requests.size(), 1u);

  std::vector<std::string> woken;
  BusReceiver reader = rig.bus.subscribe();
  // Queued after the task, so the task is served first when the test lets go.
  asio::co_spawn(rig.io, note_lock_taken(rig.lock, &woken), asio::detached);
  asio::co_spawn(rig.io, note_notice_read(&reader, &woken), asio::detached);
  rig.io.poll();  // both wait
  ASSERT_TRUE(woken.empty());

  held.unlock();
  rig.io.run();
  // Publishing after the release would wake the lock's waiter first and turn this order round.
  EXPECT_EQ(woken, (std::vector<std::string>{"notice", "lock"}));
  EXPECT_EQ(rig.meta().title, "修复登录问题");
}

// The real model client against a server that never answers: the deadline ends the call.
TEST(SessionTitle, ADeadlinePassedAbandonsTheClientsCall) {
  TitleJobRig rig;
  turn_rig::ServerRig fake;
  fake.server->answer(fakes::ScriptedAnswer().hang());
  // The client runs on the rig's own context, so its pending call counts as work that must end
  // before run_job returns.
  SessionTitleJob job = rig.job(turn_rig::client_of(rig.io.get_executor(), *fake.server));
  job.deadline = std::chrono::milliseconds(50);
  rig.run_job(std::move(job));
  EXPECT_EQ(rig.diagnostics, std::vector<std::string>{"[title] s1 起名超时（保留机械名）"});
  EXPECT_EQ(rig.meta().title, "机械名");
}

TEST(SessionTitle, TheMechanicalTitleStays) {
  struct Case {
    const char* name;
    std::string diagnostic;
  };
  // An empty diagnostic means that the title is dropped silently: a refused answer and a user's
  // own rename are not reported as failures.
  const Case cases[] = {
      {"late model", "[title] s1 起名超时（保留机械名）"},
      {"model error", "[title] s1 起名请求失败（保留机械名）：模型服务暂不可用"},
      {"manual rename during the call", ""},
      {"slash answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TitleJobRig rig;
    std::string name = c.name;
    auto scripted = std::make_shared<turn_test::ScriptedModel>();
    std::shared_ptr<ChatModel> model = scripted;
    SessionTitleJob job = rig.job(model);
    if (name == "late model") {
      job.model = std::make_shared<LateModel>();
      job.deadline = std::chrono::milliseconds(20);
    } else if (name == "model error") {
      scripted->replies = {std::unexpected(std::string("模型服务暂不可用"))};
    } else if (name == "slash answer") {
      scripted->replies = {text_reply("/rename")};
    } else {
      scripted->replies = {text_reply("模型的标题")};
      // Runs inside the model call, after the task has started and before it has an answer. The
      // task must therefore look at the stored metadata again before writing, or it would
      // overwrite the manual name.
      scripted->on_call = [&rig](int) {
        SessionMeta renamed = rig.meta();
        renamed.title = "我的名字";
        renamed.title_source = "manual";
        ASSERT_TRUE(rig.store->save_meta(renamed));
      };
    }
    rig.run_job(std::move(job));
    const std::string kept = name == "manual rename during the call" ? "我的名字" : "机械名";
    EXPECT_EQ(rig.meta().title, kept);
    EXPECT_TRUE(rig.published().empty());
    EXPECT_EQ(rig.diagnostics,
              c.diagnostic.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.diagnostic});
  }
}

}  // namespace
}  // namespace agent::app::session_title_test
