// The MCP client against real npm servers over stdio: server-everything, and the SDK fixture's
// misbehaviours (tests/fakes/mcp/sdk_fixture.mjs).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/tool_registry.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "agent/mcp/mcp_tool.hpp"
#include "agent/mcp/stdio_child.hpp"
#include "base/async.hpp"
#include "base/log_setup.hpp"
#include "base/log_writer.hpp"
#include "mcp_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent::mcp;
using base::Json;
using mcp_test::run;
using Session = std::shared_ptr<McpSession>;

// Drives the stdio client end to end against child processes: npm servers run by node, and small
// shell scripts for failures that need no SDK. A test builds a runtime, connects through the
// blocking bridge, then calls tools or reads notifications, and checks both the client's results
// and what the server reports having seen. Errors are compared as values or as their displayed
// text. The session must not outlive the work done on its runtime, so successful tests close it,
// or drop it on purpose, before the runtime goes out of scope.
std::string node() { return TV_NODE_PROGRAM; }
std::string fixture() { return (mcp_test::fixtures_dir() / "sdk_fixture.mjs").string(); }
std::string everything() {
  return (mcp_test::fixtures_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
      .string();
}

// Goes through the retrying connect, so a failed first handshake may be followed by a second
// process. Tests that need to see the result of a single attempt call connect_stdio_server
// themselves.
McpResult<Session> connect(base::Runtime& rt, std::vector<std::string> args,
                           std::map<std::string, std::string> env = {},
                           Duration timeout = std::chrono::seconds(20)) {
  return run(rt, connect_stdio_with_retry(timeout, node(), std::move(args), std::move(env)));
}

void close(base::Runtime& rt, Session session) { run(rt, session->close()); }

// Reads only lines that end in a newline, so a record still being written is left for the next
// poll. Parsing does not throw: a malformed line becomes a discarded value and still counts as an
// entry.
std::vector<Json> client_lines(const std::filesystem::path& log) {
  std::vector<Json> lines;
  const std::string text = mcp_test::read_file(log);
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start))
    lines.push_back(Json::parse(text.substr(start, lf - start), nullptr, false));
  return lines;
}

// Gives an empty result both when the limit passes and when the receiver itself has nothing more
// to give, so a caller cannot tell the two apart.
asio::awaitable<std::optional<Json>> next_within(NotificationReceiver& rx, Duration limit) {
  auto value = co_await base::with_timeout(rx.next(), limit);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

using mcp_test::LogCapture;

// Connects and subscribes at once, on the runtime's thread, so nothing published after the
// handshake is missed.
asio::awaitable<std::pair<McpResult<Session>, std::optional<NotificationReceiver>>> connect_subscribed(
    std::vector<std::string> args, std::map<std::string, std::string> env) {
  auto session =
      co_await connect_stdio_with_retry(std::chrono::seconds(30), node(), std::move(args), std::move(env));
  std::optional<NotificationReceiver> rx;
  // Subscribing needs a live session, so after a failed connect the receiver stays empty; callers
  // must check the session before they dereference it.
  if (session) rx.emplace((*session)->subscribe_notifications());
  co_return std::pair{std::move(session), std::move(rx)};
}

// Follows one session through its whole life: handshake, announcement, listing, calls, sudden
// death. The steps share the session and the receiver, so their order matters; the kill has to
// come last.
TEST(McpEverything, HandshakeToolsEnvironmentNotificationsAndEnd) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  test_support::TempDir dir;
  ::setenv("ZEL_AI_API_KEY", "planted-key-of-the-app", 1);
  const auto log = dir / "client.jsonl";
  // The recorder script is the direct child. It is given the log path and the command line of the
  // real server, and copies to the log what the client sends. The key planted in the test's own
  // environment has to be there during this connect, because a child's environment is fixed when
  // it starts.
  auto [connected, subscribed] =
      run(rt, connect_subscribed({(mcp_test::fixtures_dir() / "record_stdin.mjs").string(), log.string(),
                                  node(), everything(), "stdio"},
                                 {{"TV_MCP_MARK", "from-the-entry"}}));
  ::unsetenv("ZEL_AI_API_KEY");
  ASSERT_TRUE(connected) << mcp_error_display(connected.error());
  Session session = *connected;
  NotificationReceiver& rx = *subscribed;
  EXPECT_EQ(session->transport_kind(), "stdio");

  // The probe is refused (-32601); the classic initialize follows with exactly our parameters.
  // The recorder writes what it forwards a moment later.
  auto sent = client_lines(log);
  // Polls for at most 1500 × 20 ms, about 30 seconds, and stops as soon as three full lines are
  // there.
  for (int i = 0; i < 1500 && sent.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = client_lines(log);
  }
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0]["method"], "server/discover");
  EXPECT_EQ(sent[1]["method"], "initialize");
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(
      sent[1]["params"].dump(),
      R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"zel-agent","version":"0.1.0"}})");
  // This message has no id: it is a notification, so the server sends no answer to it.
  EXPECT_EQ(sent[2].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // Registering its conditional tools after the handshake, the server announces a list change.
  auto changed = run(rt, next_within(rx, std::chrono::seconds(10)));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dump(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  auto tools = run(rt, session->list_tools_paged());
  ASSERT_TRUE(tools) << mcp_error_display(tools.error());
  EXPECT_EQ(tools->size(), 13u);

  // The echo tool through the agent's registry, under its model-facing name.
  McpServerEntry entry;
  entry.transport = StdioTransport{node(), {}, {}};
  agent::ToolRegistry registry;
  for (const auto& info : *tools)
    ASSERT_TRUE(registry.try_register_tool(make_mcp_tool("everything", entry, info, session)));
  // The registry key joins the prefix, the server name given to make_mcp_tool and the server's own
  // tool name, here "everything" and "echo".
  auto echo = registry.get_tool("mcp_everything_echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->spec().traits.group, "mcp:everything");
  auto echoed = run(rt, echo->call(Json{{"message", "hi"}}, agent::ToolContext{}));
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->ok);
  EXPECT_EQ(echoed->value.dump(), R"({"text":"Echo: hi"})");

  // The server sees the entry's variable, never the application's model key.
  auto env = run(rt, registry.get_tool("mcp_everything_get-env")->call(Json::object(), agent::ToolContext{}));
  ASSERT_TRUE(env && env->ok);
  // The tool returns the server's environment as one text, so plain substring searches are enough
  // for the checks below.
  const std::string env_text = env->value["text"];
  EXPECT_NE(env_text.find("from-the-entry"), std::string::npos);
  // Name and value are searched separately, so a leak under another variable name would be noticed
  // too.
  EXPECT_EQ(env_text.find("ZEL_AI_API_KEY"), std::string::npos);
  EXPECT_EQ(env_text.find("planted-key-of-the-app"), std::string::npos);

  // The server's death reaches every subscriber as one end notice of kind stdio.
  auto pid = dynamic_cast<McpConnection&>(*session).server_pid();
  // Guards the kill below: with a pid of 0, kill(-pid) would signal the test's own process group.
  ASSERT_GT(pid, 0);
  // The negative pid addresses a whole process group, so the signal is not limited to the
  // recorder. Success also shows that the child leads a group of its own.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  std::optional<Json> end;
  // Other notifications may still be queued ahead of the end notice, so they are read and dropped.
  // A timeout ends the loop as well and leaves the value empty for the assertion below.
  do {
    end = run(rt, next_within(rx, std::chrono::seconds(10)));
  } while (end && (*end)["method"] != "__zel/conn_closed");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["params"]["kind"], "stdio");
  EXPECT_TRUE((*end)["params"]["stderr_tail"].is_string());
  // A call made after the death must come back with an error at once known to the session, rather
  // than wait for an answer that cannot come.
  auto after = run(rt, session->call_tool("echo", Json{{"message", "x"}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(mcp_error_display(after.error()), "连接器已断开");
  close(rt, session);
}

TEST(McpEverything, ClosePublishesNothing) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  auto connected = connect(rt, {everything(), "stdio"});
  ASSERT_TRUE(connected) << mcp_error_display(connected.error());
  // The subscription has to exist before the close; a later one could not show that the close
  // itself stayed silent.
  auto rx = (*connected)->subscribe_notifications();
  close(rt, *connected);
  // Whatever came before the close may still be read; no end notice follows it.
  while (auto value = run(rt, next_within(rx, std::chrono::milliseconds(1500)))) {
    // The loop ends when 1.5 seconds pass without a value or when the receiver has ended, so this
    // check runs only for what was actually delivered.
    EXPECT_NE((*value)["method"], "__zel/conn_closed");
  }
}

TEST(McpSdkFixture, ListingStopsAfterThirtyTwoPages) {
  TV_REQUIRE_MCP_FIXTURES();
  // Declared before the runtime, so it captures from the start and is destroyed after the runtime
  // has stopped.
  LogCapture log;
  base::Runtime rt;
  auto session = connect(rt, {fixture(), "endless"});
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto tools = run(rt, (*session)->list_tools_paged());
  ASSERT_TRUE(tools);
  // Each page holds one tool, so 32 tools mean 32 pages, and reaching the cap still returns what
  // was collected instead of an error.
  EXPECT_EQ(tools->size(), 32u);
  EXPECT_EQ(tools->back().name, "page32");
  // The server's own count of listing requests shows that the client did not fetch a 33rd page and
  // throw it away.
  auto count = run(rt, (*session)->call_tool("count", nullptr));
  ASSERT_TRUE(count);
  EXPECT_EQ(call_result_text(*count), "32");
  const std::string warned = log.text();
  EXPECT_NE(warned.find("MCP 列表翻页已达上限，其余条目未取 server=fixture method=tools/list pages=32"),
            std::string::npos)
      << warned;
  close(rt, *session);
}

// Uses two separate limits: 30 seconds to connect and one second for each request. With a single
// short limit, a slow start of node could fail the test before the call is made.
TEST(McpSdkFixture, SlowCallTimesOutAndTheServerHearsTheCancellation) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  // The start of node keeps the long time-out; the requests get one second.
  auto session = run(rt, connect_stdio_with_retry(std::chrono::seconds(30), node(), {fixture(), "slow"}, {},
                                                  Duration(std::chrono::seconds(1))));
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto slow = run(rt, (*session)->call_tool("slow", Json::object()));
  ASSERT_FALSE(slow);
  EXPECT_EQ(mcp_error_display(slow.error()), "响应超时");
  // The session has to survive the timeout: this second call uses the same connection to ask what
  // cancellation the server received.
  auto seen = run(rt, (*session)->call_tool("cancelled", nullptr));
  ASSERT_TRUE(seen) << mcp_error_display(seen.error());
  // The handshake used ids 0 and 1; the slow call was 2.
  EXPECT_EQ(call_result_text(*seen), R"({"requestId":2,"reason":"request timeout"})");
  close(rt, *session);
}

TEST(McpSdkFixture, ServerThatExitsEarlyShowsTheLastLinesOfItsStandardError) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  auto session = connect(rt, {fixture(), "stderr40"});
  ASSERT_FALSE(session);
  std::string expected;
  for (int i = 9; i <= 40; ++i) expected += (i > 9 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(session.error(), McpError::exited(expected));
  // The prefix is nine characters of three bytes each in UTF-8, hence 27 bytes.
  EXPECT_EQ(mcp_error_display(session.error()).substr(0, 27), "连接器进程已退出：");
}

TEST(McpSdkFixture, DeathOnDiscoveryIsRetriedWithTheClassicHandshake) {
  TV_REQUIRE_MCP_FIXTURES();
  test_support::TempDir dir;
  LogCapture log;
  const auto pids = dir / "pids";
  base::Runtime rt;
  // The fixture appends a line to this file for each process started, which makes the reconnect
  // countable from outside.
  auto session = connect(rt, {fixture(), "discover"}, {{"MCP_FIXTURE_PIDS", pids.string()}});
  // Taken before the assertions so that the text can also serve as their failure message.
  const std::string console = log.text();
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  EXPECT_NE(console.find("MCP stdio 双代握手失败（连接器已断开），改用传统 initialize 重连一次"),
            std::string::npos)
      << console;
  std::istringstream lines(mcp_test::read_file(pids));
  std::vector<std::string> started;
  for (std::string line; std::getline(lines, line);) started.push_back(line);
  // Two different pids prove that the retry started a new process, and that there was exactly one
  // retry.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0], started[1]);
  auto tools = run(rt, (*session)->list_tools_paged());
  ASSERT_TRUE(tools);
  close(rt, *session);
}

TEST(McpSdkFixture, TaskAndInputRequiredAnswersAreRefused) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  auto session = connect(rt, {fixture(), "deferred"});
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  // Both kinds of deferred answer must end in the same error, and the first refusal must leave the
  // session usable for the second call.
  for (const char* name : {"task", "input"}) {
    auto answer = run(rt, (*session)->call_tool(name, Json::object()));
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(mcp_error_display(answer.error()),
              "协议错误: 工具调用：服务端要求补充交互输入或转为后台任务，当前暂不支持");
  }
  close(rt, *session);
}

Json order_arg(int n) { return Json{{"n", n}}; }

// Keeps two requests open on one session at the same time: the first runs as its own coroutine,
// the second is awaited here.
asio::awaitable<std::pair<McpResult<Json>, McpResult<Json>>> two_calls(Session session) {
  auto executor = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(executor, session->call_tool("order", order_arg(1)), asio::use_future);
  auto second = co_await session->call_tool("order", order_arg(2));
  // The first call's answer came after the second's; its future is ready by now or soon.
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Awaiting the timer gives the thread back for 5 ms between the checks.
    co_await asio::steady_timer(executor, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
  }
  co_return std::pair{first.get(), std::move(second)};
}

TEST(McpSdkFixture, ConcurrentCallsAnsweredInReverseOrder) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  auto session = connect(rt, {fixture(), "reverse"});
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto [first, second] = run(rt, two_calls(*session));
  ASSERT_TRUE(first && second);
  // Each answer carries the number of its own request, so pairing answers with calls by arrival
  // instead of by id would swap these two texts.
  EXPECT_EQ(call_result_text(*first), "order 1");
  EXPECT_EQ(call_result_text(*second), "order 2");
  close(rt, *session);
}

TEST(McpSdkFixture, ServerRequestsAreAnswered) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  auto session = connect(rt, {fixture(), "plain"});
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto asked = run(rt, (*session)->call_tool("ask-client", Json::object()));
  ASSERT_TRUE(asked) << mcp_error_display(asked.error());
  // While this call is open the server sends requests of its own. A ping gets an empty result; a
  // request for roots gets -32601, the JSON-RPC code for an unknown method.
  EXPECT_EQ(call_result_text(*asked), "ping {}; roots error -32601");
  // Released without a close: the server is killed all the same.
  const int pid = dynamic_cast<McpConnection&>(**session).server_pid();
  session->reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Signal 0 sends nothing and only asks whether the pid exists. A killed process that has not
  // been reaped still exists, so the loop waits for the reaping too.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

// Compares single attempts, made with connect_stdio_server, with the retrying connect, using a
// fixture whose offered versions are set through its environment.
TEST(McpSdkFixture, DiscoveryAnswersAndRefusedInitialize) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  // A discovery answer that shares a version: the initialize follows.
  auto shared = run(rt, connect_stdio_server(std::chrono::seconds(20), node(), {fixture(), "newgen"},
                                             {{"MCP_DISCOVER_VERSIONS", "2026-07-28,2031-01-01"}}, false));
  ASSERT_TRUE(shared) << mcp_error_display(shared.error());
  EXPECT_TRUE(run(rt, (*shared)->list_tools_paged()));
  close(rt, *shared);
  // None shared: the attempt fails with the mismatch; the retry's classic initialize then works.
  auto alone = run(rt, connect_stdio_server(std::chrono::seconds(20), node(), {fixture(), "newgen"},
                                            {{"MCP_DISCOVER_VERSIONS", "2030-01-01"}}, false));
  ASSERT_FALSE(alone);
  // The message lists the versions of both sides, which is what lets a user see which one has to
  // change.
  EXPECT_EQ(mcp_error_display(alone.error()),
            "协议错误: 协议版本不兼容：客户端支持 2026-07-28、2025-11-25，服务端支持 2030-01-01");
  auto retried = connect(rt, {fixture(), "newgen"}, {{"MCP_DISCOVER_VERSIONS", "2030-01-01"}});
  ASSERT_TRUE(retried) << mcp_error_display(retried.error());
  close(rt, *retried);
  // A JSON-RPC error to the initialize is the server's error, not a protocol error.
  auto refused = connect(rt, {fixture(), "refuse"});
  ASSERT_FALSE(refused);
  // Code and message arrive as the server sent them, even though this connect goes through the
  // retry.
  EXPECT_EQ(refused.error(), McpError::server(-32000, "not today"));
}

TEST(McpStdio, LongLinesAreBounded) {
  base::Runtime rt;
  // A standard-error line is cut at 8192 bytes, bad bytes replaced; the reader goes on.
  auto cut = run(rt, connect_stdio_with_retry(
                         std::chrono::seconds(10), "sh",
                         {"-c",
                          "head -c 20000 /dev/zero | tr '\\000' a >&2; printf '\\n\\377 ok \\n' >&2; "
                          "exit 1"},
                         {}));
  ASSERT_FALSE(cut);
  // The first line goes from 20000 bytes to 8192. On the second, byte 0xFF becomes U+FFFD, which
  // is EF BF BD in UTF-8, and the trailing space is gone.
  EXPECT_EQ(cut.error(), McpError::exited(std::string(8192, 'a') + "\n\xEF\xBF\xBD ok"));
  // A message line past 16 MiB ends the connection.
  auto flood =
      run(rt, connect_stdio_with_retry(std::chrono::seconds(20), "sh",
                                       {"-c", "head -c 17000000 /dev/zero | tr '\\000' a; sleep 30"}, {}));
  ASSERT_FALSE(flood);
  // 17000000 bytes without a newline exceed 16777216, which is 16 × 1024 × 1024. The script then
  // sleeps, so the limit is what ends the connection and not an exit of the server.
  EXPECT_EQ(mcp_error_display(flood.error()), "协议错误: 服务端单条消息超过 16777216 字节上限");
}

// A server that answers every request of the handshake with a message that does not read: the
// refusal of that answer is the error, with the protocol prefix once.
TEST(McpHandshakeErrors, ARefusedAnswerReadsWithOnePrefix) {
  base::Runtime rt;
  // The script copies the numeric id of each request into its answer, so the client can match it,
  // but the result has a member without a value and is not valid JSON. Lines without an id, such
  // as notifications, get no answer.
  const std::string broken_answers =
      "while IFS= read -r line; do "
      "id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9][0-9]*\\).*/\\1/p'); "
      "[ -n \"$id\" ] && printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"a\":}\\n' \"$id\"; "
      "done";
  auto session =
      run(rt, connect_stdio_with_retry(std::chrono::seconds(20), "sh", {"-c", broken_answers}, {}));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, McpErrorKind::Protocol);
  const std::string shown = mcp_error_display(session.error());
  EXPECT_TRUE(shown.starts_with("协议错误: 服务端的响应无法读取：")) << shown;
  // The search starts at byte 1 to pass over the prefix already found at 0; a second one would
  // mean that the error was wrapped twice.
  EXPECT_EQ(shown.find("协议错误", 1), std::string::npos) << shown;
}

TEST(McpStdio, ProgramThatCannotStartIsNotRetried) {
  base::Runtime rt;
  auto session = run(rt, connect_stdio_with_retry(std::chrono::seconds(5), "tv-no-such-mcp-server", {}, {}));
  ASSERT_FALSE(session);
  // A failed launch has its own kind, apart from a process that started and then exited.
  EXPECT_EQ(session.error().kind, McpErrorKind::Spawn);
  EXPECT_EQ(mcp_error_display(session.error()), "启动连接器进程失败: program not found");
}

TEST(McpStdio, SilentServerTimesOutAndIsGone) {
  base::Runtime rt;
  test_support::TempDir dir;
  const auto pid_file = dir / "pid";
  // Prints to standard error, reads its input, never answers.
  auto session =
      run(rt, connect_stdio_with_retry(
                  std::chrono::seconds(1), "sh",
                  {"-c", "echo $$ > '" + pid_file.string() + "'; echo noise >&2; cat >/dev/null"}, {}));
  ASSERT_FALSE(session);
  // Output on standard error does not count as an answer and does not change the error; the result
  // is a plain timeout.
  EXPECT_EQ(session.error(), McpError::timeout());
  // The shell writes its pid before it starts to read, so the file is filled while the connect is
  // still waiting. On an empty file stoi would throw.
  const int pid = std::stoi(mcp_test::read_file(pid_file));
  // Killed with its group, and reaped once the last holder of its record is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The pid disappears only after the process has been both killed and reaped, hence the generous
  // deadline.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(McpStdio, CommandOnPath) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "b/npx-dir");
  // The temporary stream creates an empty file and closes it at the end of the statement, so it
  // exists before the lookups.
  std::ofstream(dir / "b/npx") << "";
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  // Later tests in this process need the old PATH to find their programs.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  // The first directory has no such entry, so the search has to go on to the second.
  EXPECT_TRUE(command_on_path("npx"));
  EXPECT_FALSE(command_on_path("npx-dir"));
  EXPECT_FALSE(command_on_path("node-missing"));
  ::setenv("PATH", saved.c_str(), 1);
  // With PATH restored, a name that contains slashes is checked as a path of its own; a directory
  // is refused there too.
  EXPECT_TRUE(command_on_path((dir / "b/npx").string()));
  EXPECT_FALSE(command_on_path((dir / "b").string()));
}

}  // namespace
