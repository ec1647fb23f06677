// Starting, restarting and stopping the workbench against a fake application: the status and its
// URL, the start's failures, serialised starts, the build request, the autostart and the session
// events forwarded to the window.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/agent_host/workbench_launch.hpp"
#include "host_rig.hpp"
#include "net/http_client.hpp"

namespace {

using host_test::HostRig;
using host_test::Json;
using host_test::kUrlShape;

// An error and a status without a url both come out as an empty string, so an equality of two
// results tells something only once one of them is known to hold a url.
std::string url_of(const base::Result<Json>& status) { return status ? status->value("url", "") : ""; }

class WorkbenchHostTest : public HostRig {};

TEST_F(WorkbenchHostTest, StartAnswersTheRunningWorkbenchAndServesIt) {
  const base::Result<Json> first = run(host->start());
  ASSERT_TRUE(first) << first.error().message;
  std::smatch parts;
  const std::string url = url_of(first);
  ASSERT_TRUE(std::regex_match(url, parts, kUrlShape)) << url;
  // The whole object is compared as text, so an added or missing key fails too. The answer of a
  // start carries no `enabled`, while the status further down does.
  EXPECT_EQ(first->dump(), Json({{"running", true}, {"port", std::stoi(parts[1])}, {"url", url}}).dump());

  // A second start answers the same workbench and builds nothing; changed settings wait for a
  // restart, `enabled` false included.
  app::agent_host::WorkbenchConfig changed = app::agent_host::default_workbench_config();
  changed.enabled = false;
  save(changed);
  EXPECT_EQ(url_of(run(host->start())), url);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(
      run(host->status()).dump(),
      Json({{"running", true}, {"enabled", false}, {"port", std::stoi(parts[1])}, {"url", url}}).dump());

  // The server is up on that port, with the token.
  std::filesystem::create_directories(ui_dir());
  std::ofstream(ui_dir() / "index.html") << "<html></html>";
  net::HttpClient client(runtime.executor());
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::string(parts[1]) + "/api";
  // The token is cut out of the url, so the 200 below shows that the url hands out the very token
  // the server checks.
  request.headers.add("Authorization", "Bearer " + std::string(parts[2]));
  request.body = R"({"cmd":"list_sessions"})";
  auto reply = run(client.send(std::move(request)));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->body, R"({"ok":true,"data":null})");
}

TEST_F(WorkbenchHostTest, RestartShutsTheOldApplicationDownBeforeBuildingAndChangesTheToken) {
  const std::string before = url_of(run(host->start()));
  const base::Result<Json> after = run(host->restart());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_NE(url_of(after), before);
  // The shutdown stands between the two builds, so the old application is down before its
  // successor is built. The number in the step is that of the build it belongs to.
  EXPECT_EQ(journal.all_steps(), (std::vector<std::string>{"build", "shutdown 1", "build"}));
  // A restart of a stopped workbench is a start.
  run(host->stop());
  // A stopped workbench reports neither a port nor a url.
  EXPECT_EQ(run(host->status()).dump(), Json({{"running", false}, {"enabled", true}}).dump());
  EXPECT_TRUE(run(host->restart()));
  // One start and two restarts; the stop in between builds nothing.
  EXPECT_EQ(built, 3);
}

TEST_F(WorkbenchHostTest, FailedStartsAnswerTheirTextAndLeaveTheSlotEmpty) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens on it until the test ends, so
  // a workbench configured for that port cannot bind it.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t busy_port = busy.local_endpoint().port();

  struct Case {
    const char* name;
    std::function<void(app::agent_host::WorkbenchConfig&)> setting;
    bool ui_found = true;
    std::optional<std::string> build_error;
    // Only the beginning is compared because the bind failure goes on with a reason after its last
    // colon.
    std::string text;  // the answer starts with it
    // Tells at which stage a start gives up: 0 when the settings or the missing UI stop it first,
    // 1 when the build was asked for. The busy port has 1 because the port is bound only after the
    // application exists.
    int builds = 0;
  };
  const std::vector<Case> cases = {
      {"disabled", [](auto& c) { c.enabled = false; }, true, {}, "工作台已在配置中停用(enabled=false)", 0},
      {"no ui",
       [](auto&) {},
       false,
       {},
       "找不到 zel-agent UI 资产(配置 uiDir，或确保已拉取 github.com/quorvel/zel-agent 依赖)",
       0},
      {"build fails", [](auto&) {}, true, std::string("agent: 没有模型"), "agent: 没有模型", 1},
      {"busy port",
       [busy_port](auto& c) { c.port = busy_port; },
       true,
       {},
       "绑定 127.0.0.1:" + std::to_string(busy_port) + " 失败: ",
       1},
  };
  for (const Case& c : cases) {
    auto config = app::agent_host::default_workbench_config();
    c.setting(config);
    save(config);
    ui_found = c.ui_found;
    build_error = c.build_error;
    // The requests pile up over the cases, so each case counts only what it added.
    const std::size_t requests_before = build_requests.size();
    const base::Result<Json> started = run(host->start());
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().message.starts_with(c.text)) << c.name << ": " << started.error().message;
    EXPECT_EQ(build_requests.size() - requests_before, static_cast<std::size_t>(c.builds)) << c.name;
    // The fallback is the opposite of what is expected, so a status that lacks `running` fails
    // instead of passing unnoticed.
    EXPECT_FALSE(run(host->status()).value("running", true)) << c.name;
  }
  // The application built for the busy port was shut down.
  EXPECT_EQ(journal.all_steps().back(), "shutdown " + std::to_string(built));
}

TEST_F(WorkbenchHostTest, TokenSettings) {
  struct Case {
    std::string token;
    std::string url_end;  // empty: 32 fresh hex digits
  };
  // "off" leaves the token in the url empty and "abc" is used as it is. " auto" with its leading
  // space is also taken literally, space included, so the setting is not trimmed. An empty setting
  // gives a generated token.
  const std::vector<Case> cases = {{"off", "/?t="}, {"abc", "/?t=abc"}, {" auto", "/?t= auto"}, {"", ""}};
  for (const Case& c : cases) {
    auto config = app::agent_host::default_workbench_config();
    config.token = c.token;
    save(config);
    // A plain start would answer the workbench of the previous case with its old token. In the
    // first round nothing runs yet and the restart acts as a start.
    const std::string url = url_of(run(host->restart()));
    if (c.url_end.empty()) {
      EXPECT_TRUE(std::regex_match(url, kUrlShape)) << url;
    } else {
      EXPECT_TRUE(url.ends_with(c.url_end)) << c.token << ": " << url;
    }
  }
}

TEST_F(WorkbenchHostTest, OverlappingStartsBuildOneWorkbench) {
  // Has to be set before the first start, which would otherwise run through its build and leave
  // nothing to overlap with.
  hold_build = true;
  auto first = boost::asio::co_spawn(runtime.executor(), host->start(), boost::asio::use_future);
  // Returns once the first start is inside its build, so the second one surely arrives while the
  // first is unfinished.
  building.get_future().wait();
  auto second = boost::asio::co_spawn(runtime.executor(), host->start(), boost::asio::use_future);
  // The runtime has one thread: once this has run, the second start waits for the first.
  run([]() -> boost::asio::awaitable<void> { co_return; }());
  release_build.notify();
  const base::Result<Json> a = first.get();
  const base::Result<Json> b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(url_of(a), url_of(b));
  EXPECT_EQ(built, 1);
}

TEST_F(WorkbenchHostTest, TheBuildRequestCarriesTheResolvedValuesAndTheEnvironmentStaysAsItWas) {
  ::setenv("TV_TEST_WB_KEY", "sk-from-env", 1);
  ::unsetenv("ZEL_AGENT_DATA_DIR");
  ::unsetenv("ZEL_AGENT_MODEL_API_KEY");
  auto config = app::agent_host::default_workbench_config();
  // Written in capitals on purpose: the request below still has `portal_login` set, so the case of
  // the letters does not matter.
  config.login = "PORTAL";
  config.portalBaseUrl = "https://portal.example";
  config.workdir = (dir / "work").string();
  // Two values change on their way into the request: the `${ENV:...}` reference becomes the
  // variable's content, "sk-from-env", and "  m1 " loses its surrounding blanks.
  config.model = {"openai", "http://127.0.0.1:9/v1", "${ENV:TV_TEST_WB_KEY}", "  m1 "};
  save(config);
  ASSERT_TRUE(run(host->start()));
  ASSERT_EQ(build_requests.size(), 1U);
  const auto& request = build_requests[0];
  // With ZEL_AGENT_DATA_DIR unset above, the data directory falls back to one below the
  // application's own.
  EXPECT_EQ(request.data_dir, app_dir() / "zel-agent");
  EXPECT_TRUE(std::filesystem::is_directory(request.data_dir));
  EXPECT_EQ(request.work_dir, dir / "work");
  EXPECT_TRUE(request.portal_login);
  EXPECT_EQ(request.portal_base_url, "https://portal.example");
  ASSERT_TRUE(request.openai);
  EXPECT_EQ(request.openai->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(request.openai->api_key, "sk-from-env");
  EXPECT_EQ(request.openai->name, "m1");
  // Both variables were unset before the start, so a null here means the resolved values travelled
  // in the request and were not exported to the process.
  EXPECT_EQ(std::getenv("ZEL_AGENT_DATA_DIR"), nullptr);
  EXPECT_EQ(std::getenv("ZEL_AGENT_MODEL_API_KEY"), nullptr);
  // A portal log-in without a forced shim gives the index page no bootstrap; the handle says so.
  const auto handle = run(host->handle());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->shim);
  ::unsetenv("TV_TEST_WB_KEY");
}

TEST_F(WorkbenchHostTest, HandleOfAStoppedWorkbench) {
  const auto handle = run(host->handle());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, "工作台未启动");
}

TEST_F(WorkbenchHostTest, ALogInCallBackLinkGoesToTheRunningApplicationOnly) {
  const std::string link = "sorvanti://oauth/callback?state=s&cookie=c";
  // Refused while nothing runs, and not kept for later: the list at the end holds the link once,
  // from the second delivery.
  EXPECT_FALSE(run(host->deliver_login_link(link)));
  ASSERT_TRUE(run(host->start()));
  EXPECT_TRUE(run(host->deliver_login_link(link)));
  const auto handle = run(host->handle());
  ASSERT_TRUE(handle);
  auto& agent = static_cast<host_test::FakeAgent&>(*handle->app);
  // The application's list is guarded by its own lock, as calls reach it from the runtime's
  // thread.
  std::lock_guard held(agent.seen_lock);
  EXPECT_EQ(agent.links, std::vector<std::string>{link});
}

TEST_F(WorkbenchHostTest, AutostartRunsOnlyWhenEnabledAndAsked) {
  auto config = app::agent_host::default_workbench_config();
  config.autostart = true;
  config.enabled = false;
  save(config);
  run(host->autostart());
  // `enabled` false outweighs `autostart` true, and no build is attempted.
  EXPECT_EQ(built, 0);
  config.enabled = true;
  save(config);
  ui_found = false;
  run(host->autostart());  // fails: only a warning
  EXPECT_FALSE(run(host->status()).value("running", true));
  ui_found = true;
  run(host->autostart());
  EXPECT_TRUE(run(host->status()).value("running", false));
}

TEST_F(WorkbenchHostTest, SessionEventsReachTheWindowAndALagAsksForAResync) {
  ASSERT_TRUE(run(host->start()));
  auto agent = agents.at(0);
  agent::app::BusEvent message;
  message.session_id = "s1";
  message.event.seq = 1;
  message.event.kind = agent::EventKind(agent::EventKind::Note{"n"});
  agent->bus->bus_send_event(message);
  message.parent = "p";
  message.topic = "titles";
  agent->bus->bus_send_event(message);
  // Forwarding runs on the runtime's thread, so the test waits for both events before it indexes
  // them.
  const auto emitted = journal.wait_emitted(2);
  ASSERT_EQ(emitted[0].first, "session_event");
  // `at` throws on a missing key, so `parent` has to be present as null, whereas an unset `topic`
  // is left out altogether.
  EXPECT_TRUE(emitted[0].second.at("parent").is_null());
  EXPECT_FALSE(emitted[0].second.contains("topic"));
  EXPECT_EQ(emitted[0].second.at("session_id"), "s1");
  EXPECT_EQ(emitted[1].second.at("topic"), "titles");
  EXPECT_EQ(emitted[1].second.at("parent"), "p");
}

TEST(WorkbenchSessionForwarder, OneResyncPerLagThenWhatTheBusStillHolds) {
  base::Runtime runtime{base::Runtime::Options{1, 1}};
  host_test::Journal journal;
  // Held in an optional so that the test can destroy the bus while the receiver lives on.
  std::optional<agent::app::EventBus> bus(std::in_place, runtime.executor());
  auto receiver = bus->subscribe();
  agent::app::BusEvent message;
  message.session_id = "s";
  // Three events more than the bus has room for, with nobody receiving yet: numbers 1 to 3 are
  // pushed out and 4 up to the room plus 3 remain.
  for (std::uint64_t seq = 1; seq <= agent::app::kEventBusRoom + 3; ++seq) {
    message.event.seq = seq;
    bus->bus_send_event(message);
  }
  // The bus is gone before the forwarder starts, so the lag is the same on every run and the
  // forwarder ends after the remaining events.
  bus.reset();
  auto done = boost::asio::co_spawn(
      runtime.executor(),
      app::agent_host::forward_session_events(
          std::move(receiver),
          [&journal](std::string_view name, const Json& payload) { journal.emit(name, payload); }),
      boost::asio::use_future);
  done.get();  // ends with the bus
  const auto emitted = journal.wait_emitted(0);
  // One resync for the three lost events together, then one emission for each event still held.
  ASSERT_EQ(emitted.size(), agent::app::kEventBusRoom + 1);
  EXPECT_EQ(emitted[0].first, "session_resync");
  EXPECT_EQ(emitted[0].second.dump(), "{}");
  EXPECT_EQ(emitted[1].second.at("event").at("seq"), 4);
  EXPECT_EQ(emitted.back().second.at("event").at("seq"), agent::app::kEventBusRoom + 3);
}

}  // namespace
