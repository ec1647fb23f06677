// The host with the real agent application on an empty data directory and the offline demo
// model: starts, restarts and their failures, serialised starts, the environment left alone, and
// the requests the window and the workbench server carry to it.
#include "app/agent_host/agent_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "../../agent/model/memory_key_store.hpp"
#include "base/json_reader.hpp"
#include "host_rig.hpp"
#include "net/http_client.hpp"

namespace {

using host_test::Json;
using host_test::kUrlShape;
namespace ah = app::agent_host;

// HOME points into the test's directory before anything reads it.
struct HomeInside {
  explicit HomeInside(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
};

class AgentBridgeTest : public ::testing::Test {
 protected:
  AgentBridgeTest() {
    std::filesystem::create_directories(ui_dir() / "embed");
    std::ofstream(ui_dir() / "index.html") << "<html></html>";
    std::ofstream(ui_dir() / "embed" / "sorvanti-app.js") << "";
    ah::AgentBuildContext context{&agent_runtime, runtime.blocking_executor(), nullptr, keys, {}, nullptr,
                                  nullptr};
    context.adjust = [this](agent::app::AgentAppConfig& config) {
      window_attached = config.ui_attached;
      config.connect = [](std::shared_ptr<agent::app::McpHub>, std::string) -> boost::asio::awaitable<void> {
        co_return;
      };
      config.start_default_connectors = [](const base::Executor&, std::shared_ptr<agent::app::Market>) {};
    };
    ah::HostedAgentBuilder real = ah::agent_app_builder(std::move(context));
    ah::HostServices services;
    services.executor = runtime.executor();
    services.data_dir = [this]() -> base::Result<std::filesystem::path> { return app_dir(); };
    services.build = [this, real](ah::AgentBuildRequest request) {
      ++builds;
      return real(std::move(request));
    };
    services.emit = [this](std::string_view name, const Json& payload) { journal.emit(name, payload); };
    services.locate_ui = [this](const ah::WorkbenchConfig&) -> std::optional<std::filesystem::path> {
      return ui_dir();
    };
    host = std::make_unique<ah::WorkbenchHost>(std::move(services));
    EXPECT_TRUE(ah::register_agent_host_commands(
        dispatcher, {*host, [this]() -> base::Result<std::filesystem::path> { return app_dir(); },
                     [this](std::string_view name, const Json& payload) { journal.emit(name, payload); }}));
  }
  ~AgentBridgeTest() override {
    run(host->stop());
    agent_runtime.stop();
  }

  std::filesystem::path app_dir() const { return dir / "app"; }
  std::filesystem::path ui_dir() const { return dir / "ui"; }

  void save(const ah::WorkbenchConfig& config) {
    std::filesystem::create_directories(app_dir());
    ASSERT_TRUE(ah::save_workbench_config(
        [this]() -> base::Result<std::filesystem::path> { return app_dir(); }, config));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  ipc_test::Answer call(const char* name, std::string args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(name))) << name;
    return replies.wait_for(++sent).back();
  }

  test_support::TempDir dir;
  HomeInside home{dir / "home"};
  base::Runtime runtime{base::Runtime::Options{1, 4}};
  ah::AgentRuntime agent_runtime;
  std::shared_ptr<agent_test::MemoryKeyStore> keys = std::make_shared<agent_test::MemoryKeyStore>();
  host_test::Journal journal;
  std::atomic<int> builds{0};
  std::atomic<bool> window_attached{false};  // what the host asked of the last build
  std::unique_ptr<ah::WorkbenchHost> host;
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
};

TEST_F(AgentBridgeTest, StartsOnAnEmptyDataDirectoryAndRestartsWithANewToken) {
  ::unsetenv("ZEL_AGENT_DATA_DIR");
  const auto started = call("zel_start");
  ASSERT_TRUE(started.ok) << started.error;
  const std::string url = started.value.at("url");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(url, parts, kUrlShape)) << url;
  EXPECT_EQ(started.value.at("port"), std::stoi(parts[1]));
  EXPECT_TRUE(std::filesystem::is_directory(app_dir() / "zel-agent"));
  EXPECT_EQ(call("zel_start").value.at("url"), url);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(window_attached.load());  // approvals, questions and forms wait for the window

  const auto restarted = call("zel_restart");
  ASSERT_TRUE(restarted.ok) << restarted.error;
  EXPECT_NE(restarted.value.at("url"), url);
  EXPECT_TRUE(std::regex_match(std::string(restarted.value.at("url")), kUrlShape));
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(std::getenv("ZEL_AGENT_DATA_DIR"), nullptr);
}

TEST_F(AgentBridgeTest, StartFailuresWithTheRealApplication) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = busy.local_endpoint().port();
  auto config = ah::default_workbench_config();
  config.port = port;
  save(config);
  const auto bound = call("zel_start");
  EXPECT_FALSE(bound.ok);
  EXPECT_TRUE(bound.error.starts_with("绑定 127.0.0.1:" + std::to_string(port) + " 失败: ")) << bound.error;
  config.enabled = false;
  save(config);
  EXPECT_EQ(call("zel_start").error, "工作台已在配置中停用(enabled=false)");
  EXPECT_EQ(call("zel_status").value.dump(), R"({"running":false,"enabled":false})");
}

TEST_F(AgentBridgeTest, ConcurrentStartsMakeOneServerAndAnOpenAiStartSetsNoVariable) {
  for (const char* name :
       {"ZEL_AGENT_DATA_DIR", "ZEL_AGENT_MODEL_BASE_URL", "ZEL_AGENT_MODEL_API_KEY", "ZEL_AGENT_MODEL"})
    ::unsetenv(name);
  ::setenv("TV_BRIDGE_KEY", "sk-test", 1);
  auto config = ah::default_workbench_config();
  config.model = {"openai", "http://127.0.0.1:9/v1", "${ENV:TV_BRIDGE_KEY}", "m"};
  save(config);
  auto a = boost::asio::co_spawn(runtime.executor(), host->start(), boost::asio::use_future);
  auto b = boost::asio::co_spawn(runtime.executor(), host->start(), boost::asio::use_future);
  const base::Result<Json> first = a.get();
  const base::Result<Json> second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at("url"), second->at("url"));
  EXPECT_EQ(builds.load(), 1);
  for (const char* name :
       {"ZEL_AGENT_DATA_DIR", "ZEL_AGENT_MODEL_BASE_URL", "ZEL_AGENT_MODEL_API_KEY", "ZEL_AGENT_MODEL"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  ::unsetenv("TV_BRIDGE_KEY");
}

TEST_F(AgentBridgeTest, SendStreamDeliversTheTurnThenItsEnd) {
  ASSERT_TRUE(call("zel_start").ok);
  const auto sent_ok = call("send_stream", R"({"sessionId":"s1","text":"你好","channel":"wb-1"})");
  ASSERT_TRUE(sent_ok.ok) << sent_ok.error;
  std::vector<Json> stream;
  for (const auto& [name, payload] : journal.wait_emitted(0))
    if (name == "wb-1") stream.push_back(payload);
  ASSERT_GE(stream.size(), 2U);
  EXPECT_EQ(stream.back().dump(), R"({"kind":"stream_done"})");
  EXPECT_TRUE(std::any_of(stream.begin(), stream.end(),
                          [](const Json& v) { return v.value("kind", "") == "text_delta"; }));

  const auto failed = call("send_stream", R"({"sessionId":"","text":"x","channel":"wb-2"})");
  EXPECT_FALSE(failed.ok);
  std::vector<Json> second;
  for (const auto& [name, payload] : journal.wait_emitted(0))
    if (name == "wb-2") second.push_back(payload);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().value("kind", ""), "stream_error");
  EXPECT_EQ(second.back().value("message", ""), failed.error);

  // The turn's events reached the window as session events.
  bool seen = false;
  for (const auto& [name, payload] : journal.wait_emitted(0))
    seen = seen || (name == "session_event" && payload.value("session_id", "") == "s1");
  EXPECT_TRUE(seen);
}

TEST_F(AgentBridgeTest, TheShimAnswersTheLocalUser) {
  ASSERT_TRUE(call("zel_start").ok);
  const auto answer = call("agent", R"({"payload":"{\"cmd\":\"current_user\"}"})");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(Json(answer.value).get<std::string>(), ah::shim_reply_text());
}

// The workbench server in front of the real application.
class AgentBridgeServerTest : public AgentBridgeTest {
 protected:
  void SetUp() override {
    const base::Result<Json> started = run(host->start());
    ASSERT_TRUE(started) << started.error().message;
    const std::string url = started->at("url");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, kUrlShape));
    base_url = "http://127.0.0.1:" + std::string(parts[1]);
    token = parts[2];
    client = std::make_unique<net::HttpClient>(runtime.executor());
  }
  void TearDown() override { client.reset(); }

  net::HttpClientRequest request(std::string method, std::string target, std::string body) const {
    net::HttpClientRequest out;
    out.method = std::move(method);
    out.url = base_url + target;
    out.body = std::move(body);
    out.timeout = std::chrono::seconds(60);
    out.headers.add("Authorization", "Bearer " + token);
    return out;
  }

  std::string post(std::string target, std::string body) {
    auto reply = run(client->send(request("POST", std::move(target), std::move(body))));
    if (!reply) throw std::runtime_error(reply.error().message);
    return reply->body;
  }

  // Waits for the answer's head: the server has taken the request in.
  void read_head(net::HttpExchange& exchange) {
    for (;;) {
      auto event = run(exchange.next(std::chrono::milliseconds(60'000)));
      if (!event || !*event) throw std::runtime_error("stream: no head for a minute");
      if ((*event)->kind == net::HttpEvent::Kind::Head) return;
    }
  }

  // Reads `exchange` until its body holds `text`; false when it ended first.
  bool read_until(net::HttpExchange& exchange, std::string& body, std::string_view text) {
    while (body.find(text) == std::string::npos) {
      auto event = run(exchange.next(std::chrono::milliseconds(60'000)));
      if (!event || !*event) throw std::runtime_error("stream: nothing for a minute");
      if ((*event)->kind == net::HttpEvent::Kind::End) return false;
      if ((*event)->kind == net::HttpEvent::Kind::Data) body += (*event)->data;
    }
    return true;
  }

  // The "data: " events of a stream's body for one session, in order.
  static std::vector<Json> session_events(const std::string& body, std::string_view session_id) {
    std::vector<Json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const std::size_t end = body.find("\n\n", at);
      auto value = base::parse_json_text(std::string_view(body).substr(at + 6, end - at - 6),
                                         &base::decode_json_value);
      if (value && value->value("session_id", "") == session_id) out.push_back(value->at("event"));
      at = end;
    }
    return out;
  }

  std::string base_url;
  std::string token;
  std::unique_ptr<net::HttpClient> client;
};

TEST_F(AgentBridgeServerTest, ApiAndAStreamBodyThatDoesNotParse) {
  EXPECT_TRUE(post("/api", R"({"cmd":"list_sessions"})").starts_with(R"({"ok":true,)"));
  EXPECT_EQ(post("/api/stream", "{}"),
            "data: {\"kind\":\"stream_error\",\"message\":\"invalid request json\"}\n\n");
}

TEST_F(AgentBridgeServerTest, SubscribersSeeATurnInOrderAndALeavingClientLeavesItWhole) {
  net::HttpExchange subscription = client->open(request("GET", "/api/subscribe", ""));
  read_head(subscription);
  std::string seen;
  const std::string first = post("/api/stream", R"({"session_id":"s1","text":"你好"})");
  EXPECT_TRUE(first.ends_with("data: {\"kind\":\"stream_done\"}\n\n")) << first;
  ASSERT_TRUE(read_until(subscription, seen, R"("kind":"turn_ended")"));
  const std::vector<Json> turn = session_events(seen, "s1");
  ASSERT_GE(turn.size(), 3U);
  for (std::size_t i = 1; i < turn.size(); ++i)
    EXPECT_EQ(turn[i].at("seq"), turn[i - 1].at("seq").get<std::uint64_t>() + 1);
  EXPECT_EQ(turn.front().at("kind"), "turn_started");

  // A client that goes away at once: the turn still runs to its end and its log is whole.
  {
    net::HttpExchange leaving =
        client->open(request("POST", "/api/stream", R"({"session_id":"s2","text":"hi"})"));
    read_head(leaving);
  }
  seen.clear();
  ASSERT_TRUE(read_until(subscription, seen, R"("kind":"turn_ended")"));
  const std::vector<Json> published = session_events(seen, "s2");
  ASSERT_GE(published.size(), 3U);
  const std::string events = post("/api", R"({"cmd":"get_events","session_id":"s2"})");
  for (const Json& event : published) EXPECT_NE(events.find(event.dump()), std::string::npos) << event.dump();
}

// The workbench's `workdir` is the default workspace's folder, on every start, and so where tools
// run; without it the default workspace lies under the agent's data directory, also on the first
// start (not in HOME).
TEST_F(AgentBridgeTest, TheWorkDirectoryIsTheDefaultWorkspace) {
  ::unsetenv("ZEL_AGENT_DATA_DIR");
  const auto current_path = [&]() -> std::string {
    const auto answer = call("agent", R"({"payload":"{\"cmd\":\"list_workspaces\"}"})");
    EXPECT_TRUE(answer.ok) << answer.error;
    const Json reply = Json::parse(Json(answer.value).get<std::string>());
    return reply.at("data").at("current").at("path");
  };
  const auto usual = app_dir() / "zel-agent" / "data" / "workspaces" / "default";
  ASSERT_TRUE(call("zel_start").ok);
  EXPECT_EQ(current_path(), usual.string());

  auto config = ah::default_workbench_config();
  config.workdir = (dir / "project").string();
  save(config);
  ASSERT_TRUE(call("zel_restart").ok);
  EXPECT_EQ(current_path(), (dir / "project").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "project"));

  config.workdir = "";
  save(config);
  ASSERT_TRUE(call("zel_restart").ok);
  EXPECT_EQ(current_path(), usual.string());
}

}  // namespace
