/*
 * Runs the code_run tool against live Python and Node kernels and checks its replies, the kernel
 * pool and the frame parser. Calls go through one fixture, which blocks the test thread until the
 * tool's coroutine ends; session name and language together pick the kernel. Idle time comes from
 * a clock the tests advance by hand, while timeouts, kills and process exits take real time and
 * are polled. To watch a process after its end, a test reads its pid while the kernel is still in
 * the pool.
 */
#include "agent/tools/code_run_tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/tools/tools_rig.hpp"

namespace code_run_test {

namespace asio = boost::asio;
using agent::Json;
using agent::KernelLanguage;
using namespace std::chrono_literals;
using tools_rig::run;

// A clock the test moves on.
struct TestClock {
  // Shared with the functions clock() hands out, so an advance reaches a pool built earlier;
  // atomic because the sweep task can read it while the test thread writes.
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  agent::KernelClock clock() const {
    return [o = offset_s, b = base] { return b + std::chrono::seconds(o->load()); };
  }
  void advance(std::int64_t s) { *offset_s += s; }
};

// Waits for `done`, up to a hang guard of 90 s.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Asks once more after the loop, so a condition met during the last sleep still counts; `done`
  // must bear repeated calls.
  return done();
}

class CodeRun : public ::testing::Test, protected tools_rig::ToolsTest {
 protected:
  Json call(Json args, std::string session = "s1", std::optional<agent::CancelToken> cancel = std::nullopt) {
    agent::ToolContext ctx = context(std::move(session));
    ctx.cancel = std::move(cancel);
    auto out = run(runtime_, tool_.call(std::move(args), ctx));
    // Checks only that a result came back; an error the tool reports is still a value and goes to
    // the test. Without a result the test gets JSON null and runs on.
    EXPECT_TRUE(out);
    return out ? out->value : Json();
  }
  Json py(const std::string& code, Json extra = Json::object()) {
    extra["language"] = "python";
    extra["code"] = code;
    return call(std::move(extra));
  }
  Json node(const std::string& code) { return call(Json{{"language", "node"}, {"code", code}}); }
  // Null when the session has no kernel for the language. The pointer shares ownership, so tests
  // that wait for the process to vanish let go of it first.
  std::shared_ptr<agent::CodeKernel> kernel_of(std::string session, KernelLanguage language) {
    return state_->find({std::move(session), language});
  }

  TestClock clock_;
  std::shared_ptr<agent::CodeRunState> state_ = agent::code_run_state_new({.clock = clock_.clock()});
  agent::CodeRunTool tool_{state_};
};

TEST_F(CodeRun, PythonStatePersistsAcrossCalls) {
  Json first = py("x = 41");
  EXPECT_EQ(first["result"], nullptr) << first.dump();
  EXPECT_EQ(first["ok"], true);
  Json second = py("x + 1");
  // Comparing the dumped text pins the order of the keys too, and shows that 42 comes back as a
  // string.
  EXPECT_EQ(second.dump(), R"({"ok":true,"language":"python","result":"42","error":null,"stdout":"",)"
                           R"("stderr":"","truncated":false,"state_lost":false,"note":null})");
  Json printed = call(Json{{"language", " Py "}, {"code", "print('hé')\nNone"}});
  EXPECT_EQ(printed["stdout"], "hé\n");
  EXPECT_EQ(printed["result"], "None");
  Json failed = py("1/0");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("ZeroDivisionError"), std::string::npos);
  // Top-level await gets the code wrapped in an async function; the note warns that names declared
  // inside do not last to later calls.
  Json awaited = py("import asyncio\nawait asyncio.sleep(0)");
  EXPECT_EQ(awaited["note"], "本次以 async 包裹执行：其中的 let/const/def 声明不会持久到后续调用");
}

TEST_F(CodeRun, NodeVarPersistsLetDoesNot) {
  EXPECT_EQ(node("var a = 1")["result"], "undefined");
  EXPECT_EQ(node("a + 1")["result"], "2");
  node("let b = 1");
  Json missing = node("b");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("ReferenceError"), std::string::npos);
  Json logged = node("console.log('a'); console.log('b'); 5");
  EXPECT_EQ(logged["stdout"], "ab");
  EXPECT_EQ(logged["result"], "5");
  Json awaited = node("const c = await Promise.resolve(5); return c");
  EXPECT_EQ(awaited["result"], "5");
  EXPECT_EQ(awaited["note"], "本次以 async 包裹执行：其中的 let/const/def 声明不会持久到后续调用");
}

TEST_F(CodeRun, TimeOutEndsTheKernelAndTheNextCallStartsAFreshOne) {
  py("y = 1");
  int pid = 0;
  {
    const auto kernel = kernel_of("s1", KernelLanguage::Python);
    ASSERT_NE(kernel, nullptr);
    pid = kernel->pid();
  }
  const auto start = std::chrono::steady_clock::now();
  Json out = py("import time\ntime.sleep(300)", Json{{"timeout_ms", 1500}});
  // A hang guard: the code left alone runs for five minutes.
  EXPECT_LT(tools_rig::elapsed_ms(start), 90000);
  EXPECT_EQ(
      out,
      (Json{{"error",
             "code_run: 执行超时（1.5s），内核已终止——内核内全部状态已丢失，下次调用将自动重启新内核"}}));
  EXPECT_TRUE(eventually([&] { return !tools_rig::alive(pid); }));
  Json next = py("'y' in globals()");
  EXPECT_EQ(next["result"], "False");
  // The timeout reply has already reported the loss, so the fresh kernel does not flag it again.
  EXPECT_EQ(next["state_lost"], false);
  EXPECT_EQ(agent::timeout_seconds_text(60000), "60");
  EXPECT_EQ(agent::timeout_seconds_text(1), "0.001");
}

// Kills `pid` once `delay` has passed, on the runtime.
asio::awaitable<void> kill_later(int pid, std::chrono::milliseconds delay) {
  // Waiting on a timer rather than sleeping keeps the runtime's thread free for the tool call that
  // the kill is to interrupt.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ::kill(pid, SIGKILL);
}

TEST_F(CodeRun, AKernelKilledMidRunIsReplacedOnce) {
  py("z = 1");
  int pid = 0;
  {
    const auto first = kernel_of("s1", KernelLanguage::Python);
    ASSERT_NE(first, nullptr);
    pid = first->pid();
  }
  // Spawned first because py() blocks. The kill at 500 ms falls inside the 1.5 s sleep; the same
  // code then runs again from its start in a new kernel and reaches 7.
  runtime_.spawn(kill_later(pid, 500ms));
  Json out = py("import time\ntime.sleep(1.5)\n7");
  EXPECT_EQ(out["result"], "7") << out.dump();
  EXPECT_EQ(out["state_lost"], true);
  EXPECT_TRUE(out["note"].get<std::string>().starts_with("内核已重新启动，先前状态已丢失")) << out.dump();
  const auto second = kernel_of("s1", KernelLanguage::Python);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->pid(), pid);

  // Code that ends its kernel every time: the second death gives up.
  Json twice = py("import os\nos.write(2, b'bye\\n')\nos._exit(3)");
  // os._exit ends the interpreter without a reply, so the rerun dies like the first attempt and
  // the call stops there instead of looping.
  EXPECT_TRUE(twice["error"].get<std::string>().starts_with("code_run: 内核重启后再次退出，已放弃本次执行"))
      << twice.dump();
}

// Text on the kernel's raw output that is no reply is dropped; its standard error's tail is kept.
TEST_F(CodeRun, StrayOutputAndTheStderrTail) {
  // os.write goes straight to the descriptors, past sys.stdout, so the stray line lands among the
  // kernel's replies and not in the captured output.
  Json out = py("import os\nos.write(1, b'stray\\n')\nos.write(2, b'e' * 20000)\n5");
  EXPECT_EQ(out["result"], "5") << out.dump();
  EXPECT_EQ(out["stdout"], "");
  auto kernel = kernel_of("s1", KernelLanguage::Python);
  ASSERT_NE(kernel, nullptr);
  agent::kernel_shutdown(*kernel);
  // The tail may arrive after the shutdown call returns, hence the polling before the exact
  // comparison.
  EXPECT_TRUE(eventually([&] { return !kernel->stderr_tail().empty(); }));
  EXPECT_EQ(kernel->stderr_tail(), std::string(agent::kKernelStderrTail, 'e'));
}

TEST_F(CodeRun, CancelEndsTheKernel) {
  agent::CancelToken token;
  // Copies share one cancel state: the thread cancels through its copy and the tool sees it in the
  // token it was given.
  agent::CancelToken copy = token;
  std::thread canceller([copy] {
    std::this_thread::sleep_for(1s);
    copy.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Json out = call(Json{{"language", "node"}, {"code", "while (true) {}"}}, "s1", token);
  canceller.join();
  // A hang guard: the loop never ends by itself.
  EXPECT_LT(tools_rig::elapsed_ms(start), 90000);
  EXPECT_EQ(out.dump(),
            R"({"ok":false,"cancelled":true,"note":"用户中断，内核已终止（状态已丢失）","language":"node"})");
  const auto kernel = kernel_of("s1", KernelLanguage::Node);
  ASSERT_NE(kernel, nullptr);
  // A cancelled kernel can still be found in the pool, marked dead, so finding one does not mean
  // it can run code.
  EXPECT_TRUE(kernel->dead());
}

TEST_F(CodeRun, IdleSweepClosesKernelsIdleForSixHundredSeconds) {
  py("1");
  auto kernel = kernel_of("s1", KernelLanguage::Python);
  ASSERT_NE(kernel, nullptr);
  const int pid = kernel->pid();
  const auto dir = kernel->dir();
  kernel.reset();
  // The kernel was last used at offset 0: 599 s keeps it, and one second more makes 600, which
  // already counts as idle.
  clock_.advance(599);
  EXPECT_TRUE(agent::idle_kernel_keys({}, state_->now()).empty());
  state_->reap_idle();
  EXPECT_EQ(state_->size(), 1u);
  clock_.advance(1);
  state_->reap_idle();
  EXPECT_EQ(state_->size(), 0u);
  EXPECT_TRUE(eventually([&] { return !tools_rig::alive(pid); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir); }));
}

// The sweep task itself, with a short period: it starts with the first kernel of its pool.
TEST_F(CodeRun, SweepTaskRunsOnItsPeriod) {
  auto state = agent::code_run_state_new({.clock = clock_.clock(), .sweep_period = 20ms});
  agent::CodeRunTool tool(state);
  auto out = run(runtime_, tool.call(Json{{"language", "node"}, {"code", "1"}}, context()));
  ASSERT_TRUE(out && out->ok);
  // 100 ms covers several 20 ms periods while the test clock stands still, so sweeps that find
  // nothing idle must leave the kernel alone.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state->size(), 1u);
  clock_.advance(600);
  EXPECT_TRUE(eventually([&] { return state->size() == 0; }));
}

TEST_F(CodeRun, KillAllLeavesNoProcessAndNoDirectory) {
  node("1");
  py("1");
  call(Json{{"language", "js"}, {"code", "2"}}, "s2");
  std::vector<int> pids;
  std::vector<std::filesystem::path> dirs;
  for (const auto& [s, l] : {std::pair{"s1", KernelLanguage::Node}, std::pair{"s1", KernelLanguage::Python},
                             std::pair{"s2", KernelLanguage::Node}}) {
    auto k = kernel_of(s, l);
    ASSERT_NE(k, nullptr) << s;
    pids.push_back(k->pid());
    dirs.push_back(k->dir());
    EXPECT_TRUE(std::filesystem::exists(k->dir() / agent::kernel_boot_file_name(l)));
  }
  agent::code_run_kill_all(*state_);
  EXPECT_EQ(state_->size(), 0u);
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !tools_rig::alive(pid); }));
  for (const auto& dir : dirs) EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir); }));
  // The pool stays usable; a key seen before comes back without a notice to the tool's caller.
  EXPECT_EQ(node("3")["state_lost"], false);
}

TEST_F(CodeRun, SeventeenthKernelEvictsTheLeastRecentlyUsed) {
  for (int i = 0; i < 17; ++i) {
    // Gives each kernel its own last-use second, from 1 for e0 to 17 for e16, so no tie blurs
    // which is oldest, and the total stays far below the idle limit.
    clock_.advance(1);
    EXPECT_EQ(call(Json{{"language", "node"}, {"code", "1"}}, "e" + std::to_string(i))["ok"], true);
  }
  // The loop must start more kernels than kMaxKernels: with a limit of 17 or above nothing would
  // be evicted and e0 would still be found.
  EXPECT_EQ(state_->size(), agent::kMaxKernels);
  EXPECT_EQ(kernel_of("e0", KernelLanguage::Node), nullptr);
  EXPECT_NE(kernel_of("e16", KernelLanguage::Node), nullptr);
  agent::code_run_kill_all(*state_);
}

TEST_F(CodeRun, ArgumentErrors) {
  // With both arguments absent the language is reported first. A refused language is quoted with
  // its spaces, as given.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "code_run: 'language' is required（node | python）"},
      {Json{{"language", " python3 "}, {"code", "1"}},
       "code_run: 不支持的语言 ' python3 '（可选 node | python）"},
      {Json{{"language", "node"}}, "code_run: 'code' is required"},
      {Json{{"language", "node"}, {"code", " \n "}}, "code_run: code 不能为空"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(call(args), (Json{{"error", error}})) << args.dump();
  const agent::ToolSpec spec = tool_.spec();
  EXPECT_EQ(spec.name, "code_run");
  EXPECT_EQ(spec.parameters["properties"]["timeout_ms"]["description"],
            "单次执行超时毫秒（缺省 60000，上限 300000）");
  EXPECT_EQ(spec.traits.group, "exec");
}

TEST(KernelFrames, StrictReading) {
  auto frame =
      agent::parse_frame(R"({"stdout":"o","id":3,"ok":true,"value":null,"extra":[1],"async_wrapped":true})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 3u);
  EXPECT_EQ(frame->stdout_text, "o");
  EXPECT_EQ(frame->value, std::nullopt);
  EXPECT_TRUE(frame->async_wrapped);
  // Keys may come in any order and unknown ones are skipped, but id must appear exactly once as a
  // non-negative integer, and stdout may not be null although value may. Text after the object is
  // refused, except a carriage return.
  for (const char* bad : {R"({"ok":true})", R"({"id":-1})", R"({"id":1.5})", R"({"id":null})",
                          R"({"id":1,"id":2})", R"({"id":1,"stdout":null})", R"({"id":1} x)"}) {
    EXPECT_FALSE(agent::parse_frame(bad)) << bad;
  }
  EXPECT_TRUE(agent::parse_frame("{\"id\":1}\r"));
}

}  // namespace code_run_test
