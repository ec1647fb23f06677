// The host with the real agent application on an empty data directory and the offline demo
// model: starts, restarts and their failures, serialised starts, the environment left alone, and
// the requests the window and the workbench server carry to it.
#include "app/agent_host/agent_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge_rig.hpp"
#include "fakes/fake_chat_server.hpp"

namespace {

using bridge_rig::AgentBridgeServerTest;
using bridge_rig::AgentBridgeTest;
using host_test::Json;
using host_test::kUrlShape;
namespace ah = app::agent_host;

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

// The host started in "openai" mode against the fake chat server.
class AgentBridgeModelTest : public AgentBridgeTest {
 protected:
  void SetUp() override {
    for (const char* name : {"ZEL_AGENT_MODEL_BASE_URL", "ZEL_AGENT_MODEL_API_KEY", "ZEL_AGENT_MODEL"})
      ::unsetenv(name);
    chat = run(fakes::FakeChatServer::start());
  }
  void TearDown() override {
    run([](std::shared_ptr<fakes::FakeChatServer> server) -> boost::asio::awaitable<void> {
      server->stop();
      co_return;
    }(chat));
  }

  void start_openai() {
    auto config = ah::default_workbench_config();
    config.model = {"openai", chat->base_url(), "sk-test", "served-model"};
    save(config);
    const auto started = call("zel_start");
    ASSERT_TRUE(started.ok) << started.error;
  }

  // The data of a protocol request carried by the "agent" command.
  Json agent_data(const std::string& request) {
    const auto answer = call("agent", Json{{"payload", request}}.dump());
    EXPECT_TRUE(answer.ok) << answer.error;
    auto reply = base::parse_json_text(Json(answer.value).get<std::string>(), &base::decode_json_value);
    EXPECT_TRUE(reply && reply->value("ok", false)) << request;
    return reply ? reply->value("data", Json()) : Json();
  }

  // What the window has received on `channel` so far.
  std::vector<Json> channel_values(const std::string& channel) {
    std::vector<Json> out;
    for (const auto& [name, payload] : journal.wait_emitted(0))
      if (name == channel) out.push_back(payload);
    return out;
  }

  std::shared_ptr<fakes::FakeChatServer> chat;
};

TEST_F(AgentBridgeModelTest, AnOpenAiStartListsTheModelItTalksTo) {
  start_openai();
  const Json models = agent_data(R"({"cmd":"list_models"})");
  EXPECT_EQ(models.at("current"), "served-model") << models;
  EXPECT_EQ(models.at("baseUrl"), chat->base_url());
  EXPECT_EQ(models.at("configurable"), true);
  EXPECT_EQ(models.at("candidates").front().at("model"), "served-model") << models;

  ASSERT_TRUE(call("send_stream", R"({"sessionId":"s1","text":"hi","channel":"wb-1"})").ok);
  const std::vector<std::string> asked = chat->models();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "served-model");
}

TEST_F(AgentBridgeModelTest, StopDuringAStreamedAnswerEndsTheTurnAndDropsTheTransfer) {
  // The answer begins and then stalls: without a stop it would run until the client's time-out.
  chat->answer(fakes::stream_start({"第一段"}).hang());
  start_openai();
  ASSERT_TRUE(dispatcher.invoke("send_stream", R"({"sessionId":"s1","text":"hi","channel":"wb-1"})",
                                replies.responder("send_stream")));
  // The first piece reached the window: the model call is streaming.
  for (std::size_t count = 1;; ++count) {
    journal.wait_emitted(count);
    const auto values = channel_values("wb-1");
    if (std::any_of(values.begin(), values.end(),
                    [](const Json& v) { return v.value("kind", "") == "text_delta"; }))
      break;
  }
  ASSERT_TRUE(dispatcher.invoke("agent",
                                Json{{"payload", R"({"cmd":"cancel_session","session_id":"s1"})"}}.dump(),
                                replies.responder("agent")));
  sent += 2;
  for (const auto& answer : replies.wait_for(sent)) {
    EXPECT_TRUE(answer.ok) << answer.tag << ": " << answer.error;
    if (answer.tag == "agent") {
      EXPECT_EQ(Json(answer.value).get<std::string>(), R"({"ok":true,"data":{"cancelled":true}})");
    }
  }

  const std::vector<Json> stream = channel_values("wb-1");
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back().dump(), R"({"kind":"stream_done"})");
  const auto ended = std::find_if(stream.begin(), stream.end(),
                                  [](const Json& v) { return v.value("kind", "") == "turn_ended"; });
  ASSERT_NE(ended, stream.end());
  EXPECT_EQ(ended->value("reason", ""), "stopped") << ended->dump();
  // The client closed the transfer the server was still holding open.
  EXPECT_TRUE(chat->wait_for_clients_left(1, std::chrono::minutes(1)));
  EXPECT_EQ(chat->clients_left(), 1U);
}

// A command that needs no model turn carries its reply on the stream, before the stream's end; a
// turn's stream carries none. Both the reply and the end say the plan mode a send left on (the
// page's plan box follows it); a turn in plan mode ends saying so too.
TEST_F(AgentBridgeServerTest, ACommandThatNeedsNoTurnCarriesItsReplyOnTheStream) {
  const std::string entered = post("/api/stream", R"({"session_id":"s1","text":"/plan"})");
  EXPECT_TRUE(entered.ends_with(
      "data: {\"kind\":\"command_reply\",\"text\":\"已进入计划模式（只调研规划，不改文件）\",\"plan_mode\":true}"
      "\n\ndata: {\"kind\":\"stream_done\",\"plan_mode\":true}\n\n"))
      << entered;
  EXPECT_EQ(entered.find("turn_started"), std::string::npos) << entered;
  const std::string turn = post("/api/stream", R"({"session_id":"s1","text":"你好"})");
  EXPECT_NE(turn.find("turn_started"), std::string::npos) << turn;
  EXPECT_EQ(turn.find("command_reply"), std::string::npos) << turn;
  EXPECT_TRUE(turn.ends_with("data: {\"kind\":\"stream_done\",\"plan_mode\":true}\n\n")) << turn;
}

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
  // Each event reaches the bus just before it reaches the disk: read the log until its last one
  // is there (the bound only keeps a log that never gets it from hanging the test).
  const auto read_log = [&] { return post("/api", R"({"cmd":"get_events","session_id":"s2"})"); };
  std::string events = read_log();
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       events.find(published.back().dump()) == std::string::npos &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = read_log();
  }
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
