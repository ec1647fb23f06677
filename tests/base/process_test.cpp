/*
 * Starts real programs such as sh, sleep and env through base::ChildProcess and checks what comes
 * back: exit statuses, piped output, start errors, signals and log files. A test builds its
 * options with command(), changes fields where it needs to, and usually starts the child with
 * spawn_ok(). It then waits on its own thread, or hands a coroutine to run(), which blocks until a
 * base::Runtime has finished it. no_children() looks at the whole process, so a child left
 * unreaped by an earlier test in the same process fails the tests that call it too.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/runtime.hpp"

namespace process_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine is done and rethrows what it threw. The blocking
// also keeps the callers' locals alive, which their coroutine lambdas capture by reference.
template <class T>
T run(base::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// True when this process has no child at all, not even an unreaped one.
bool no_children() {
  siginfo_t info{};
  // WNOHANG keeps a running child from blocking the call and WNOWAIT leaves an ended one reapable.
  // With either kind of child waitid answers 0, so only -1 with ECHILD means there is none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

enum class Stream { Out, Err };

// A read error ends the loop just as the end of the stream does, so a failure shows up as text
// that is too short in the caller's comparison. The child is held by reference and must outlive
// the coroutine.
asio::awaitable<std::string> read_all(base::ChildProcess& child, Stream which) {
  std::string text;
  std::uint8_t buffer[256];
  while (true) {
    auto n = which == Stream::Out ? co_await child.read_stdout(buffer) : co_await child.read_stderr(buffer);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
  co_return text;
}

// The arguments are passed on unchecked, even an empty list, which the start failure cases rely
// on.
base::SpawnOptions command(std::vector<std::string> argv, base::StdioMode in = base::StdioMode::Null,
                           base::StdioMode out = base::StdioMode::Null,
                           base::StdioMode err = base::StdioMode::Null) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = in;
  o.stdout_mode = out;
  o.stderr_mode = err;
  return o;
}

base::SpawnOptions in_dir(base::SpawnOptions o, fs::path cwd) {
  o.cwd = std::move(cwd);
  return o;
}

base::ChildProcess spawn_ok(base::SpawnOptions options) {
  auto child = base::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  // There is no child to return here, and a function with a return value cannot use ASSERT; the
  // EXPECT above has already recorded the message.
  if (!child) std::abort();
  return std::move(*child);
}

TEST(ChildProcess, WaitReportsExitCodeOrSignal) {
  struct Case {
    std::vector<std::string> argv;
    base::ExitStatus status;
  };
  // The status is a pair of exit code and signal with one side zero: "exit 7" gives {7, 0}, a
  // shell that sends itself SIGTERM gives {0, SIGTERM}.
  const Case cases[] = {
      {{"true"}, {0, 0}},
      {{"false"}, {1, 0}},
      {{"sh", "-c", "exit 7"}, {7, 0}},
      {{"sh", "-c", "kill -TERM $$"}, {0, SIGTERM}},
  };
  for (const Case& c : cases) {
    base::ChildProcess child = spawn_ok(command(c.argv));
    auto status = child.wait();
    ASSERT_TRUE(status.has_value()) << c.argv.back();
    EXPECT_EQ(*status, c.status) << c.argv.back();
    EXPECT_EQ(child.wait().value(), c.status);  // answered again after reaping
  }
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, StartFailuresAreErrorsWithNoChildLeft) {
  const fs::path dir = fs::temp_directory_path() / ("tv-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plain_file = dir / "not-executable";
  std::ofstream(plain_file) << "#!/bin/sh\n";
  // No execute bit for anyone, so the start is refused with error 13 even when the test runs as
  // root.
  fs::permissions(plain_file, fs::perms(0644));

  struct Case {
    base::SpawnOptions options;
    base::ErrorKind kind;
    std::string message;
  };
  // A missing working directory gives the same error 2 as a missing program path, while a bare
  // name not found on the program path has a text of its own. The NUL case passes the length 3,
  // since the literal alone would end at "a".
  const Case cases[] = {
      {command({"/nonexistent/dir/prog"}), base::ErrorKind::NotFound,
       "No such file or directory (os error 2)"},
      {command({"tilvaron-no-such-program"}), base::ErrorKind::NotFound, base::kProgramNotFound},
      {command({plain_file.string()}), base::ErrorKind::Io, "Permission denied (os error 13)"},
      {in_dir(command({"true"}), dir / "missing"), base::ErrorKind::NotFound,
       "No such file or directory (os error 2)"},
      {command({}), base::ErrorKind::InvalidInput, "未指定要启动的程序"},
      {command({"echo", std::string("a\0b", 3)}), base::ErrorKind::InvalidInput, "程序参数中含有 NUL 字符"},
  };
  for (const Case& c : cases) {
    auto child = base::ChildProcess::spawn(c.options);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().kind, c.kind) << c.message;
    EXPECT_EQ(child.error().message, c.message);
    // Checked after each failure, so that a start which fails late cannot leave an unreaped
    // process behind.
    EXPECT_TRUE(no_children()) << c.message;
  }
  fs::remove_all(dir);
}

TEST(ChildProcess, PipesCarryInputOutputAndErrors) {
  base::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
  base::ChildProcess child =
      spawn_ok(command({"sh", "-c", "read line; echo \"got:$line\"; echo oops >&2; exit 3"},
                       base::StdioMode::Pipe, base::StdioMode::Pipe, base::StdioMode::Pipe));
  auto task = [&]() -> asio::awaitable<void> {
    // EXPECT and not ASSERT in here: ASSERT leaves by a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE((co_await child.write_stdin(base::as_bytes("ping\n"))).has_value());
    child.close_stdin();
    // Output is read to its end before errors are looked at. That works because "oops" fits in the
    // pipe; a child that filled the error pipe would block, and its output would never end.
    EXPECT_EQ(co_await read_all(child, Stream::Out), "got:ping\n");
    EXPECT_EQ(co_await read_all(child, Stream::Err), "oops\n");
    auto status = co_await child.async_wait();
    EXPECT_EQ(status.value(), (base::ExitStatus{3, 0}));
  };
  run(runtime, task());
}

TEST(ChildProcess, WorkingDirectoryEnvironmentAndNoInheritedDescriptors) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  // Symbolic links are resolved so that the path equals what pwd prints in the child.
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  // A descriptor this process leaves open across exec by mistake must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Below 3 it would be a standard stream, which the child has in any case, and the check would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(leaked);
  base::SpawnOptions options =
      command({"sh", "-c",
               "pwd; printf '%s\\n' \"$TV_TEST_VAR\"; test -e " + fd_path + " && echo open || echo closed"},
              base::StdioMode::Null, base::StdioMode::Pipe);
  options.cwd = dir;
  // The same name twice: the later value wins, so the child prints "hello world".
  options.env = {{"TV_TEST_VAR", "first"}, {"TV_TEST_VAR", "hello world"}};
  base::ChildProcess child = spawn_ok(options);
  ::close(leaked);
  EXPECT_EQ(run(runtime, read_all(child, Stream::Out)), dir.string() + "\nhello world\nclosed\n");
  EXPECT_TRUE(child.wait().value().success());
}

// An empty base leaves the child with exactly the variables the options set, found on the default
// program path all the same.
TEST(ChildProcess, EmptyEnvironmentBaseHoldsOnlyTheGivenVariables) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  ::setenv("TV_TEST_INHERITED", "from parent", 1);
  // env is run directly, because a shell in between could add variables of its own, such as PWD.
  base::SpawnOptions options = command({"env"}, base::StdioMode::Null, base::StdioMode::Pipe);
  options.env_base = base::EnvBase::Empty;
  options.env = {{"TV_ONLY", "1"}, {"TV_SECOND", "a b"}};
  base::ChildProcess child = spawn_ok(options);
  EXPECT_EQ(run(runtime, read_all(child, Stream::Out)), "TV_ONLY=1\nTV_SECOND=a b\n");
  EXPECT_TRUE(child.wait().value().success());

  options.env.clear();
  base::ChildProcess bare = spawn_ok(options);
  EXPECT_EQ(run(runtime, read_all(bare, Stream::Out)), "");
  EXPECT_TRUE(bare.wait().value().success());
  ::unsetenv("TV_TEST_INHERITED");
}

TEST(ChildProcess, GroupKillEndsGrandchildren) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  base::ChildProcess child = spawn_ok(
      command({"sh", "-c", "sleep 30 & echo $!; wait"}, base::StdioMode::Null, base::StdioMode::Pipe));
  auto task = [&]() -> asio::awaitable<void> {
    std::string line;
    std::uint8_t buffer[64];
    // Stops at the first newline and not at the end of the stream: the shell and its background
    // sleep hold the pipe open for 30 seconds.
    while (line.find('\n') == std::string::npos) {
      auto n = co_await child.read_stdout(buffer);
      if (!n || *n == 0) break;
      line.append(reinterpret_cast<const char*>(buffer), *n);
    }
    const int grandchild = std::stoi(line);
    // Opened before the kill, so it keeps meaning this process even if the number is reused. A
    // grandchild cannot be waited for with waitid, but its pidfd can be polled.
    const int grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    EXPECT_GE(grandchild_fd, 0);

    EXPECT_TRUE(child.kill_group().has_value());
    auto status = co_await child.async_wait();
    EXPECT_EQ(status.value(), (base::ExitStatus{0, SIGKILL}));

    // The grandchild ends too (its pidfd reads ready); the bound only guards a hang.
    pollfd p{grandchild_fd, POLLIN, 0};
    // 10 seconds is well under the grandchild's sleep of 30, so one that survived the kill makes
    // poll answer 0 and the test fail.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(grandchild_fd);
  };
  run(runtime, task());
}

TEST(ChildProcess, DeadlineOnAsyncWaitThenKill) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  base::ChildProcess child = spawn_ok(command({"sleep", "30"}));
  auto task = [&]() -> asio::awaitable<void> {
    auto first = co_await base::with_timeout(child.async_wait(), 20ms);
    // If the wait wrongly succeeds, Other stands in for the kind, so the comparison fails without
    // asking a success for its error.
    EXPECT_EQ(first ? base::ErrorKind::Other : first.error().kind, base::ErrorKind::Timeout);
    EXPECT_TRUE(child.kill_group().has_value());
    // A second wait on the same child: the one that timed out must not have used up its status.
    auto status = co_await child.async_wait();
    EXPECT_EQ(status.value(), (base::ExitStatus{0, SIGKILL}));
  };
  run(runtime, task());
}

TEST(ChildProcess, WritingToAClosedInputIsAnErrorNotASignal) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  base::ChildProcess child = spawn_ok(command({"true"}, base::StdioMode::Pipe));
  // Once the child has ended, nobody holds the reading end, so the write below must fail;
  // SIGPIPE's default action would end the test process instead.
  ASSERT_TRUE(child.wait().has_value());
  auto written = run(runtime, child.write_stdin(base::as_bytes("nobody reads this")));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  { base::ChildProcess child = spawn_ok(command({"sleep", "30"})); }
  // Asked right after the scope closes, with no wait between, so the destructor itself must have
  // reaped the child.
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, ChildDiesWithTheThreadThatStartedIt) {
  // Held outside the thread, so the handle's destructor cannot be what ends the child; only the
  // end of the starting thread is left to do it.
  std::optional<base::ChildProcess> child;
  std::thread([&] { child.emplace(spawn_ok(command({"sleep", "30"}))); }).join();
  EXPECT_EQ(child->wait().value(), (base::ExitStatus{0, SIGKILL}));
}

TEST(ChildProcess, LogModeAppendsOutputAndErrorsToOneOwnerOnlyFile) {
  const fs::path dir = fs::temp_directory_path() / ("tv-process-log-" + std::to_string(::getpid()));
  // The log is appended to, so text left under the same name would spoil the comparison below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log_path = dir / "child.log";
  // The file is opened anew in each round; the first round's lines must still stand before the
  // second's.
  for (const char* word : {"first", "second"}) {
    auto log = base::OutputLog::open_append(log_path);
    ASSERT_TRUE(log) << log.error().message;
    auto errors = log->duplicate();
    ASSERT_TRUE(errors);
    base::SpawnOptions options =
        command({"sh", "-c", std::string("echo out-") + word + "; echo err-" + word + " >&2"},
                base::StdioMode::Null, base::StdioMode::Log, base::StdioMode::Log);
    options.stdout_log = &*log;
    options.stderr_log = &*errors;
    base::ChildProcess child = spawn_ok(options);
    EXPECT_TRUE(child.wait().value().success());
  }
  std::ifstream in(log_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out-first\nerr-first\nout-second\nerr-second\n");
  EXPECT_EQ(fs::status(log_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(base::OutputLog::open_append(dir / "missing" / "x.log"));
  // Log mode with no log given must be refused by spawn.
  base::SpawnOptions unnamed = command({"true"}, base::StdioMode::Null, base::StdioMode::Log);
  EXPECT_FALSE(base::ChildProcess::spawn(unnamed));
  fs::remove_all(dir);
}

TEST(ChildProcess, TryWaitTerminateAndStatusTexts) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  // SIGTERM ends a child that keeps the default action; one that ignores it gets SIGKILL.
  base::ChildProcess polite = spawn_ok(command({"sleep", "30"}));
  // The outer value says the query worked, the empty inner one that the child still runs.
  EXPECT_EQ(polite.try_wait().value(), std::nullopt);
  EXPECT_EQ(run(runtime, polite.terminate(5s)).value(), (base::ExitStatus{0, SIGTERM}));
  EXPECT_EQ(polite.try_wait().value(), (base::ExitStatus{0, SIGTERM}));

  const fs::path ready = fs::temp_directory_path() / ("tv-trap-" + std::to_string(::getpid()));
  fs::remove(ready);
  base::ChildProcess stubborn = spawn_ok(
      command({"sh", "-c", "trap '' TERM; touch " + ready.string() + "; while :; do sleep 1; done"}));
  // The file appears only after the trap is set. A SIGTERM sent earlier would end the shell and
  // give the wrong status. The loop gives up after 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(runtime, stubborn.terminate(100ms)).value(), (base::ExitStatus{0, SIGKILL}));
  fs::remove(ready);

  base::ChildProcess quick = spawn_ok(command({"sh", "-c", "exit 3"}));
  ASSERT_TRUE(quick.wait());
  EXPECT_EQ(quick.try_wait().value(), (base::ExitStatus{3, 0}));
  EXPECT_EQ(base::exit_status_text(base::ExitStatus{3, 0}), "exit code: 3");
  EXPECT_EQ(base::exit_status_text(base::ExitStatus{0, SIGKILL}), "signal: 9");
}

TEST(ChildProcess, DetachedChildOutlivesItsHandleAndIsTakenOverByPid) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  int pid = 0;
  // From a thread that ends at once: a bound child would get SIGKILL then.
  std::thread([&pid] {
    base::SpawnOptions options = command({"sleep", "30"});
    options.lifetime = base::ChildLifetime::Detached;
    base::ChildProcess child = spawn_ok(options);
    pid = child.pid();
  }).join();
  // Gives a death signal sent by mistake time to take effect before the child is looked at.
  std::this_thread::sleep_for(50ms);
  siginfo_t still{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &still, WEXITED | WNOHANG | WNOWAIT), 0);
  // With WNOHANG, waitid also answers 0 for a child that still runs; a zero si_pid tells the two
  // apart.
  ASSERT_EQ(still.si_pid, 0);  // not ended
  auto adopted = base::ChildProcess::adopt(pid);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(adopted->pid(), pid);
  EXPECT_EQ(adopted->try_wait().value(), std::nullopt);
  EXPECT_TRUE(run(runtime, adopted->terminate(5s)).has_value());
  EXPECT_TRUE(adopted->try_wait().value().has_value());
  // Ours after all: reaped here.
  siginfo_t info{};
  // Succeeds only if the adopted handle saw the end without reaping the child.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
  EXPECT_EQ(info.si_status, SIGTERM);
  // The number was given up by the reaping above, so there is no process left to adopt.
  EXPECT_FALSE(base::ChildProcess::adopt(pid));
  EXPECT_TRUE(no_children());
}

}  // namespace process_test
