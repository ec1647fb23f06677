#include "agent/tools/proc_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/tools/shell.hpp"
#include "agent/tools/tools_rig.hpp"

namespace proc_runner_test {

namespace asio = boost::asio;
using agent::Json;
using namespace std::chrono_literals;
using tools_rig::run;

class ProcRunner : public ::testing::Test, protected tools_rig::ToolsTest {
 protected:
  Json shell(const std::string& cmd, std::uint64_t timeout_ms = 10000,
             std::optional<agent::CancelToken> cancel = std::nullopt) {
    return run(runtime_, agent::proc_run_shell(cmd, dir_.path(), timeout_ms, std::move(cancel)));
  }
  Json program(std::string name, std::vector<std::string> args = {}) {
    agent::ProcRunRequest request;
    request.program = std::move(name);
    request.args = std::move(args);
    request.cwd = dir_.path();
    request.timeout_ms = 10000;
    return run(runtime_, agent::proc_run_with_timeout(std::move(request)));
  }
  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::string text;
    std::getline(in, text);
    return text;
  }
};

// Cancels `token` after `delay` on the runtime.
asio::awaitable<void> cancel_later(agent::CancelToken token, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  token.cancel();
}

TEST_F(ProcRunner, ShellToolAnswersTheEndedShape) {
  agent::ShellTool tool;
  auto out = run(runtime_, tool.call(Json{{"cmd", "echo hi"}}, context()));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->value.dump(),
            R"({"ok":true,"exit_code":0,"stdout":"hi\n","stderr":"","truncated":false,"timed_out":false})");
}

TEST_F(ProcRunner, ExitCodesStderrAndSignals) {
  Json three = shell("echo oops >&2; exit 3");
  EXPECT_EQ(
      three.dump(),
      R"({"ok":false,"exit_code":3,"stdout":"","stderr":"oops\n","truncated":false,"timed_out":false})");
  // Death by a signal reads 128 + its number.
  EXPECT_EQ(shell("kill -9 $$")["exit_code"], 137);
  // Standard input is empty at once.
  EXPECT_EQ(shell("cat; echo done")["stdout"], "done\n");
}

// The time-out counts from the run's start, so on a loaded machine it can end the shell before the
// shell has written its group id: such a try proves nothing about the group and is repeated with
// twice the time-out.
TEST_F(ProcRunner, TimeOutKillsTheWholeGroup) {
  std::string pgid;
  for (std::uint64_t timeout_ms = 200; pgid.empty() && timeout_ms <= 25600; timeout_ms *= 2) {
    const auto start = std::chrono::steady_clock::now();
    Json out = shell("echo $$ > pgid; sleep 300 & sleep 300", timeout_ms);
    // A hang guard: the shell left alone runs for five minutes.
    EXPECT_LT(tools_rig::elapsed_ms(start), static_cast<long long>(timeout_ms) + 90000);
    EXPECT_EQ(out.dump(), R"({"ok":false,"exit_code":null,"stdout":"","stderr":"","timed_out":true,)"
                          R"("cancelled":false,"note":"超时（)" +
                              std::to_string(timeout_ms) + R"(ms）已终止"})");
    pgid = read_file("pgid");
  }
  ASSERT_FALSE(pgid.empty());
  EXPECT_TRUE(tools_rig::group_ends(std::stoi(pgid)));
  // 0 is taken as 1 ms.
  EXPECT_EQ(shell("sleep 5", 0)["note"], "超时（1ms）已终止");
}

// Runs that share a budget: each adds what it took, and one that finds the budget spent ends timed
// out without starting its program; the note names the whole time-out.
TEST_F(ProcRunner, RunsSharingABudgetTakeOnlyWhatIsLeft) {
  agent::RunBudget budget{500000};  // bounded to 120000 like a run's own
  const auto request = [&](std::vector<std::string> args) {
    agent::ProcRunRequest r;
    r.program = "sh";
    r.args = std::move(args);
    r.cwd = dir_.path();
    r.timeout_ms = 1;  // the budget's time-out is the one that counts
    r.budget = &budget;
    return r;
  };
  Json first = run(runtime_, agent::proc_run_with_timeout(request({"-c", "echo one"})));
  EXPECT_EQ(first["stdout"], "one\n") << first.dump();
  const auto after_first = budget.used;
  EXPECT_GT(after_first.count(), 0);
  run(runtime_, agent::proc_run_with_timeout(request({"-c", "true"})));
  EXPECT_GT(budget.used, after_first);

  budget.used = std::chrono::milliseconds(120000);
  Json spent = run(runtime_, agent::proc_run_with_timeout(request({"-c", "touch started"})));
  EXPECT_EQ(spent.dump(), R"({"ok":false,"exit_code":null,"stdout":"","stderr":"","timed_out":true,)"
                          R"("cancelled":false,"note":"超时（120000ms）已终止"})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "started"));
}

TEST_F(ProcRunner, BackgroundProcessWithRedirectedOutputOutlivesANormalEnd) {
  Json out = shell("nohup sleep 30 >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(out["exit_code"], 0) << out.dump();
  const int pid = std::stoi(out["stdout"].get<std::string>());
  EXPECT_TRUE(tools_rig::alive(pid));
  ::kill(pid, SIGKILL);
}

// The cancel comes once the shell has sent its group id through a FIFO, so the group it kills is
// known to hold the shell and its background child.
TEST_F(ProcRunner, CancelKillsTheRun) {
  ASSERT_EQ(::mkfifo((dir_ / "pgid").c_str(), 0600), 0);
  agent::CancelToken token;
  auto running = asio::co_spawn(
      runtime_.executor(),
      agent::proc_run_shell("sleep 300 & echo $$ > pgid; sleep 300", dir_.path(), 600000, token),
      asio::use_future);
  const std::string pgid = tools_rig::read_fifo_line(dir_ / "pgid");
  ASSERT_FALSE(pgid.empty());
  const auto start = std::chrono::steady_clock::now();
  token.cancel();
  Json out = running.get();
  // A hang guard: a run the cancel did not end lasts five minutes.
  EXPECT_LT(tools_rig::elapsed_ms(start), 90000);
  EXPECT_EQ(out.dump(), R"({"ok":false,"exit_code":null,"stdout":"","stderr":"","timed_out":false,)"
                        R"("cancelled":true,"note":"用户中断，已终止命令"})");
  EXPECT_TRUE(tools_rig::group_ends(std::stoi(pgid)));
}

TEST_F(ProcRunner, OutputIsCappedAndDecodedLossily) {
  Json big = shell("head -c 100000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big["stdout"].get<std::string>().size(), agent::kRunOutputCap);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["ok"], true);
  Json exact = shell("head -c 65536 /dev/zero | tr '\\0' a");
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(shell("printf 'a\\377b'")["stdout"],
            "a\xEF\xBF\xBD"
            "b");
  // 70000 bytes of three-byte characters: the cap splits one, which is left out.
  Json wide = shell("for i in $(seq 23334); do printf '\\344\\270\\255'; done");
  EXPECT_EQ(wide["stdout"].get<std::string>().size(), 65535u);
  EXPECT_EQ(wide["truncated"], true);
}

TEST_F(ProcRunner, ProgramsThatCannotStart) {
  EXPECT_EQ(
      program("/nonexistent/tv-prog").dump(),
      R"j({"ok":false,"error":"启动 /nonexistent/tv-prog 失败: No such file or directory (os error 2)"})j");
  EXPECT_EQ(program("tv-no-such-program").dump(),
            R"({"ok":false,"error":"启动 tv-no-such-program 失败: program not found"})");
  EXPECT_EQ(program("true")["ok"], true);
}

TEST_F(ProcRunner, ChildrenDoNotSeeTheModelApiKeys) {
  ::setenv("ZEL_AGENT_MODEL_API_KEY", "sk-secret", 1);
  ::setenv("DEEPSEEK_API_KEY", "sk-other", 1);
  Json out = shell(R"(echo "${ZEL_AGENT_MODEL_API_KEY:-unset} ${DEEPSEEK_API_KEY:-unset} ${HOME:+home}")");
  ::unsetenv("ZEL_AGENT_MODEL_API_KEY");
  ::unsetenv("DEEPSEEK_API_KEY");
  EXPECT_EQ(out["stdout"], "unset unset home\n");
}

// Seventeen runs at once: sixteen start together, the last only once one of them has ended.
TEST_F(ProcRunner, SeventeenthRunWaitsForAPermit) {
  std::vector<std::future<Json>> runs;
  for (int i = 0; i < 17; ++i) {
    runs.push_back(asio::co_spawn(
        runtime_.executor(), agent::proc_run_shell("date +%s%N; sleep 0.3", dir_.path(), 10000, std::nullopt),
        asio::use_future));
  }
  std::vector<long long> starts;
  for (auto& r : runs) starts.push_back(std::stoll(r.get()["stdout"].get<std::string>()));
  std::sort(starts.begin(), starts.end());
  EXPECT_GE((starts[16] - starts[0]) / 1000000, 290);
}

// A run cancelled while it waits for a permit answers at once, without starting. The holders keep
// their permits until the test cancels them, so no permit can come free before the cancel.
TEST_F(ProcRunner, CancelWhileWaitingForAPermit) {
  agent::CancelToken holders_token;
  std::vector<std::future<Json>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(asio::co_spawn(runtime_.executor(),
                                     agent::proc_run_shell("sleep 300", dir_.path(), 600000, holders_token),
                                     asio::use_future));
  }
  while (agent::run_semaphore().available() > 0) std::this_thread::sleep_for(5ms);
  agent::CancelToken token;
  runtime_.spawn(cancel_later(token, 100ms));
  const auto start = std::chrono::steady_clock::now();
  Json out = shell("touch started", 600000, token);
  // A hang guard: the permits are held for five minutes.
  EXPECT_LT(tools_rig::elapsed_ms(start), 90000);
  EXPECT_EQ(out["cancelled"], true);
  EXPECT_EQ(out["note"], "用户中断，已终止命令");
  holders_token.cancel();
  for (auto& h : holders) EXPECT_EQ(h.get()["cancelled"], true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "started"));
  EXPECT_EQ(agent::run_semaphore().available(), agent::kRunPermits);
}

}  // namespace proc_runner_test
