// A local proxy end to end: started by its command, reached over HTTP, forwarding to a fake
// provider on the fake home node.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "app/connection/connect_command.hpp"
#include "app/llm/proxy_chat.hpp"
#include "app/llm/proxy_commands.hpp"
#include "base/process.hpp"
#include "proxy_rig.hpp"

namespace proxy_test {

class ProxyServerTest : public ProxyTest {
 protected:
  // Starts a proxy on a free port with `args` and answers its "http://ip:port".
  std::string start_on_free_port(Json args = Json::object()) {
    args["listen"] = "127.0.0.1:0";
    const Answer answer = start(args);
    if (!answer.ok) throw std::runtime_error("start: " + answer.error);
    return "http://" + answer.value["listen"].get<std::string>();
  }
};

TEST_F(ProxyServerTest, BlankListenTakesTheFirstFreePortOfItsRange) {
  // The first two ports of the range are made busy here; the proxy takes the next one free.
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::vector<asio::ip::tcp::acceptor> held;
  // A port is judged as the proxy binds it, with SO_REUSEADDR: a port a closed connection left in
  // TIME_WAIT is free to both.
  const auto try_hold = [&](std::uint16_t port) {
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind({loopback, port}, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) held.push_back(std::move(a));
    return !ec;
  };
  // The range lies among the ports the system hands out, so another program may take the port
  // found free below before the proxy binds it; the proxy then rightly passes it. Another may also
  // let go of one found busy, which the proxy then rightly takes. When the proxy took a port below
  // the one expected, or passed one that is busy afterwards, that proxy is stopped and the look
  // made again.
  std::string listen;
  Answer answer;
  for (int attempt = 1;; ++attempt) {
    held.clear();
    try_hold(ports.first);
    try_hold(static_cast<std::uint16_t>(ports.first + 1));
    // The first port past them that is free now (another program may hold some).
    std::uint16_t expected = ports.first + 2;
    while (expected <= ports.last) {
      if (try_hold(expected)) {
        held.pop_back();
        break;
      }
      ++expected;
    }
    ASSERT_LE(expected, ports.last);
    listen = "127.0.0.1:" + std::to_string(expected);
    answer = start({{"providerId", " " + kProviderHex + " "}});
    ASSERT_TRUE(answer.ok) << answer.error;
    if (answer.value["listen"] == listen || attempt == 5) break;
    const std::string taken = answer.value["listen"].get<std::string>();
    const bool below = std::stoi(taken.substr(taken.rfind(':') + 1)) < expected;
    if (!below && try_hold(expected))
      break;  // free: the proxy passed a port it could have had (checked below)
    ASSERT_TRUE(call("llm_proxy_stop", {{"providerId", kProviderHex}}).ok);
  }
  const Json& v = answer.value;
  EXPECT_EQ(v["listen"], listen);
  EXPECT_EQ(v["baseUrl"], "http://" + listen + "/v1");
  EXPECT_EQ(v["providerId"], kProviderHex);
  EXPECT_EQ(v["displayName"], kProviderHex.substr(0, 8));
  EXPECT_EQ(v["localToken"], "kz-dummy-entry");
  EXPECT_EQ(v["timeoutSecs"], 120);
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["hasGrant"], false);
  const Json started =
      core->wait_core([&](const Json& e) { return e["event"] == "started" && e["listen"] == v["listen"]; });
  EXPECT_EQ(started.dump(), Json({{"type", "llm_proxy"},
                                  {"event", "started"},
                                  {"providerId", kProviderHex},
                                  {"listen", listen},
                                  {"baseUrl", "http://" + listen + "/v1"},
                                  {"localToken", "kz-dummy-entry"},
                                  {"displayName", kProviderHex.substr(0, 8)}})
                                .dump());
  // One proxy per provider, whatever the letter case.
  std::string upper = kProviderHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Answer again = start({{"providerId", upper}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "该模型的代理已在运行");
}

TEST_F(ProxyServerTest, StartRefusals) {
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string held_at = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"providerId", "abc"}}, "需要 64 位十六进制的公钥/EntityId"},
      {{{"listen", " 127.0.0.1:0"}}, "listen 地址非法: invalid socket address syntax"},
      {{{"listen", "localhost:80"}}, "listen 地址非法: invalid socket address syntax"},
      {{{"listen", held_at}}, "绑定 " + held_at + " 失败: Address already in use (os error 98)"},
      {{{"listen", "0.0.0.0:0"}}, "监听非本机地址时须设置非默认 Token"},
      {{{"listen", "0.0.0.0:0"}, {"localToken", "kz-dummy-entry"}}, "监听非本机地址时须设置非默认 Token"},
      {{{"grantB64", "not base64!"}}, "grant base64: "},
      {{{"grantB64", "AAAA"}}, "grant decode: "},
  };
  for (const Case& c : cases) {
    const Answer answer = start(c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    EXPECT_TRUE(answer.error.starts_with(c.error)) << c.args.dump() << ": " << answer.error;
  }
  // A public address with a token of its own is allowed.
  const Answer open = start({{"listen", "0.0.0.0:0"}, {"localToken", "secret-1"}});
  EXPECT_TRUE(open.ok) << open.error;
  EXPECT_TRUE(open.value["listen"].get<std::string>().starts_with("0.0.0.0:")) << open.value.dump();
  EXPECT_EQ(call("llm_proxy_list").value.size(), 1u);

  (void)call("llm_proxy_stop", {{"providerId", kProviderHex}});
  (void)call("disconnect");
  Answer offline = start(Json::object());
  EXPECT_EQ(offline.error, "尚未连接");
  core->state.vault_key.clear();
  EXPECT_EQ(start(Json::object()).error, "未解锁，请先输入主口令");
}

TEST_F(ProxyServerTest, ForwardsToTheProviderAndReturnsItsBytes) {
  const std::string base = start_on_free_port({{"model", " qwen "}});
  const std::string answer = fakes::chat_completion_json("pong");
  provider->script(fakes::ProviderScript::answer(answer));

  const auto response =
      http("POST", base + "/v1/chat/completions",
           R"({"stream":true,"messages":[{"role":"user","content":"hi"}],"temperature":0.5})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.find("x-vx-provider").value_or(""), kProviderHex);
  EXPECT_EQ(response.headers.find("content-type").value_or(""), "text/event-stream");
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0].params().value(),
      R"({"stream":false,"messages":[{"role":"user","content":"hi"}],"temperature":0.5,"model":"qwen"})");
  EXPECT_EQ(calls[0].timeout_ms(), 120000u);
  EXPECT_FALSE(calls[0].has_grant());

  // Not streamed: the provider's bytes as they came. A model of the client's own stays.
  const auto plain = http("POST", base + "/chat/completions", R"({"model":"mine","messages":[]})");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, answer);
  EXPECT_EQ(plain.headers.find("content-type").value_or(""), "application/json");
  EXPECT_EQ(provider->calls().back().params().value(), R"({"model":"mine","messages":[],"stream":false})");
  // An empty model is filled in its place; null becomes an object of the added members.
  (void)http("POST", base + "/v1/chat/completions", R"({"model":"","n":1})");
  EXPECT_EQ(provider->calls().back().params().value(), R"({"model":"qwen","n":1,"stream":false})");
  (void)http("POST", base + "/v1/chat/completions", "null");
  EXPECT_EQ(provider->calls().back().params().value(), R"({"model":"qwen","stream":false})");

  // Not JSON from the provider is passed on unchanged too; an ok without result is empty.
  provider->script(fakes::ProviderScript::answer("not json"));
  EXPECT_EQ(http("POST", base + "/v1/chat/completions", "{}").body, "not json");
  provider->script(fakes::ProviderScript::answer(""));
  const auto empty = http("POST", base + "/v1/chat/completions", "{}");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");

  const Json d = detail();
  EXPECT_EQ(d["requests"], 6);
  EXPECT_EQ(d["success"], 6);
  EXPECT_EQ(d["errors"], 0);
  EXPECT_EQ(d["inFlight"], 0);
  EXPECT_EQ(d["recent"].back()["path"], "/v1/chat/completions");
  EXPECT_EQ(d["recent"].back()["bytesOut"], 0);
  EXPECT_EQ(d["recent"][1]["bytesOut"], answer.size());
  EXPECT_EQ(d["recent"][1]["path"], "/v1/chat/completions");
}

TEST_F(ProxyServerTest, AStreamingClientGetsOneChunkWithTheWholeAnswer) {
  const std::string stream =
      app::llm::completion_as_event_stream(fakes::chat_completion_json("Hello there", "m1"), "ignored");
  const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";
  EXPECT_EQ(
      stream,
      "data: "
      R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"m1",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hello there"},"finish_reason":null}]})"
      "\n\ndata: "
      R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"m1",)"
      R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" +
          usage +
          "}\n\n"
          "data: [DONE]\n\n");
}

TEST_F(ProxyServerTest, LocalTokenForms) {
  const std::string base = start_on_free_port({{"localToken", "tok"}});
  provider->script(fakes::ProviderScript::answer("{}"));
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
  };
  const Case cases[] = {{"Bearer tok", 200},           {"bearer tok", 200},  {"tok", 200},
                        {"BEARER tok", 401},           {"Bearer  tok", 401}, {std::nullopt, 401},
                        {"Bearer kz-dummy-entry", 401}};
  for (const Case& c : cases) {
    EXPECT_EQ(http("GET", base + "/v1/models", "", c.authorization).status, c.status)
        << c.authorization.value_or("(none)");
    EXPECT_EQ(http("POST", base + "/v1/chat/completions", "{}", c.authorization).status, c.status)
        << c.authorization.value_or("(none)");
  }
}

TEST_F(ProxyServerTest, ErrorAnswersAndWhatTheyCount) {
  const std::string base = start_on_free_port();
  const auto refused = http("POST", base + "/v1/chat/completions", R"({"a":1})", "Bearer wrong");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":{"message":"invalid local token","type":"auth_error"}})");
  Json d = detail();
  EXPECT_EQ(d["requests"], 1);
  EXPECT_EQ(d["authFails"], 1);
  EXPECT_EQ(d["errors"], 0);
  EXPECT_EQ(d["inFlight"], 0);
  EXPECT_EQ(d["bytesIn"], 0);
  EXPECT_EQ(d["recent"][0]["latencyMs"], 0);
  EXPECT_EQ(d["recent"][0]["bytesIn"], 7);
  EXPECT_EQ(d["recent"][0]["status"], 401);

  struct Case {
    std::string body;
    unsigned status;
    std::string error_body_start;
  };
  provider->script(fakes::ProviderScript::refuse("denied: no grant"));
  const Case cases[] = {
      {"", 400, R"({"error":{"message":"bad json: EOF while parsing a value at line 1 column 0")"},
      {"{} x", 400, R"({"error":{"message":"bad json: trailing characters)"},
      {"[1]", 400, R"({"error":{"message":"bad json: expected a JSON object","type":"invalid_request"}})"},
      {"{}", 502,
       R"({"error":{"message":"p2p infer failed: denied: no grant","type":"p2p_upstream_error"}})"},
      {std::string(app::llm::kMaxChatBody + 1, ' '), 413,
       R"({"error":{"message":"request too large","type":"invalid_request"}})"},
  };
  for (const Case& c : cases) {
    const auto response = http("POST", base + "/v1/chat/completions", c.body);
    EXPECT_EQ(response.status, c.status) << c.body.substr(0, 10);
    EXPECT_TRUE(response.body.starts_with(c.error_body_start)) << response.body;
    EXPECT_EQ(response.headers.find("content-type").value_or(""), "application/json");
  }
  d = detail();
  EXPECT_EQ(d["errors"], 4);
  EXPECT_EQ(d["lastError"], "p2p infer failed: denied: no grant");
  EXPECT_GT(d["lastErrorAtMs"].get<std::uint64_t>(), 0u);

  // The call itself times out: the provider's answer comes from another sender.
  provider->script(fakes::ProviderScript::from_another_sender(fakes::chat_completion_json("forged")));
  ASSERT_TRUE(call("llm_proxy_update", {{"args", {{"providerId", kProviderHex}, {"timeoutSecs", 0}}}}).ok);
  const auto timed_out = http("POST", base + "/v1/chat/completions", "{}");
  EXPECT_EQ(timed_out.status, 502u);
  EXPECT_EQ(timed_out.body,
            R"({"error":{"message":"p2p infer failed: call timed out","type":"p2p_upstream_error"}})");

  // The connection ends under the proxy (a log-out would stop the proxy with it).
  run(app::connection::close_connection(*core->state.connection));
  const auto offline = http("POST", base + "/v1/chat/completions", "{}");
  EXPECT_EQ(offline.status, 503u);
  EXPECT_EQ(offline.body, R"({"error":{"message":"未连接节点: 尚未连接","type":"not_connected"}})");
}

// A provider that stopped its model: the proxy's callers read the cause in the user's words, the
// node's text after it.
TEST_F(ProxyServerTest, AModelItsProviderStoppedIsNamedToTheCaller) {
  const std::string base = start_on_free_port();
  run(provider->stop());
  const auto stopped = http("POST", base + "/v1/chat/completions", "{}");
  EXPECT_EQ(stopped.status, 502u);
  const std::string message =
      "p2p infer failed: 模型当前未在提供服务（提供方已停止该模型或不在线）（原文：peer offline）";
  EXPECT_EQ(stopped.body, R"({"error":{"message":")" + message + R"(","type":"p2p_upstream_error"}})");
  EXPECT_EQ(detail()["lastError"], message);
}

TEST_F(ProxyServerTest, HealthModelsCrossOriginAndTheLog) {
  const std::string base = start_on_free_port();
  const auto health = http("GET", base + "/healthz", "", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body,
            R"({"ok":true,"provider":")" + kProviderHex + R"(","model":"","requests":0,"inFlight":0})");
  const auto models = http("GET", base + "/models");
  EXPECT_EQ(models.body, R"({"object":"list","data":[{"id":"default","object":"model","owned_by":")" +
                             kProviderHex + R"(","vx_provider_id":")" + kProviderHex + R"("}]})");
  const auto refused = http("GET", base + "/models", "", "Bearer nope");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "invalid local token");
  EXPECT_EQ(detail()["recent"].back()["path"], "/v1/models");
  EXPECT_EQ(
      http("GET", base + "/healthz", "", std::nullopt).body.find(R"("requests":2)") != std::string::npos,
      true);
  EXPECT_EQ(http("GET", base + "/v1/chat/completions").status, 405u);
  EXPECT_EQ(http("GET", base + "/v2/models").status, 404u);

  net::HttpClientRequest preflight;
  preflight.method = "OPTIONS";
  preflight.url = base + "/v1/chat/completions";
  preflight.headers.add("Origin", "https://somewhere.example");
  preflight.headers.add("Access-Control-Request-Method", "POST");
  preflight.headers.add("Access-Control-Request-Headers", "authorization,content-type");
  // A page of another site is refused, preflight or not (proxy_access_test.cpp has the rules).
  auto answered = run(client->send(std::move(preflight)));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 403u);
  EXPECT_FALSE(answered->headers.find("access-control-allow-origin").has_value());
  EXPECT_FALSE(answered->headers.find("access-control-allow-headers").has_value());
  EXPECT_FALSE(answered->headers.find("access-control-allow-methods").has_value());

  // 85 requests leave the last 80, oldest first.
  ASSERT_TRUE(call("llm_proxy_clear_stats", {{"providerId", kProviderHex}}).ok);
  for (int i = 0; i < 85; ++i)
    (void)http("GET", base + "/v1/models", "", i < 5 ? "bad" : "Bearer kz-dummy-entry");
  const Json d = detail();
  ASSERT_EQ(d["recent"].size(), 80u);
  EXPECT_EQ(d["requests"], 85);
  EXPECT_EQ(d["authFails"], 5);
  for (const auto& entry : d["recent"]) EXPECT_EQ(entry["ok"], true);
}

TEST_F(ProxyServerTest, ClearKeepsUptimeAndInFlight) {
  const std::string base = start_on_free_port({{"timeoutSecs", 0}});
  provider->script(fakes::ProviderScript::silence());
  // One request stays in flight while the stats are cleared.
  auto pending =
      std::async(std::launch::async, [&] { return http("POST", base + "/v1/chat/completions", "{}"); });
  for (int i = 0; i < 3000 && detail()["inFlight"] != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)http("GET", base + "/v1/models");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Answer cleared = call("llm_proxy_clear_stats", {{"providerId", kProviderHex}});
  ASSERT_TRUE(cleared.ok);
  const Json& v = cleared.value;
  EXPECT_EQ(v["inFlight"], 1);
  EXPECT_GE(v["uptimeSecs"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(v["requests"], 0);
  EXPECT_EQ(v["success"], 0);
  EXPECT_EQ(v["avgLatencyMs"], 0);
  EXPECT_TRUE(v["recent"].empty());
  EXPECT_EQ(v.size(), 24u);
  // The waiting call gives up 5 s after its (zero) time-out; the request is then counted.
  EXPECT_EQ(pending.get().status, 502u);
  EXPECT_EQ(detail()["inFlight"], 0);
  EXPECT_EQ(detail()["errors"], 1);
}

// A proxy stopped by its command goes on answering the request in progress on the runtime: the
// application's end waits for it as for a running proxy, before the runtime may go.
TEST_F(ProxyServerTest, TheEndWaitsForAStoppedProxysRequestInProgress) {
  const std::string base = start_on_free_port();
  const auto stats = run([this]() -> asio::awaitable<std::shared_ptr<app::state::ProxyStatsCell>> {
    auto proxies = co_await core->state.proxies->lock();
    co_return proxies->at(kProviderHex).stats;
  }());
  provider->script(fakes::ProviderScript::held(fakes::chat_completion_json("late")));
  auto pending =
      std::async(std::launch::async, [&] { return http("POST", base + "/v1/chat/completions", "{}"); });
  provider->wait_for_calls(1);
  ASSERT_TRUE(call("llm_proxy_stop", {{"providerId", kProviderHex}}).ok);

  auto ended = asio::co_spawn(runtime.executor(), app::llm::stop_all_proxies(core->state), asio::use_future);
  // The held request keeps the stopped server going, and the end waits for it, across a command's
  // round trip on the runtime too.
  EXPECT_TRUE(call("llm_proxy_list").value.empty());
  EXPECT_NE(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  provider->release();
  ended.get();
  const auto counted = run([&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint32_t>> {
    auto held = co_await stats->lock();
    co_return std::pair{held->success, held->in_flight};
  }());
  EXPECT_EQ(counted.first, 1u);
  EXPECT_EQ(counted.second, 0u);
  const auto answered = pending.get();
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, fakes::chat_completion_json("late"));
}

// The end-to-end check: the official openai npm client, plain and streamed, through the proxy.
TEST_F(ProxyServerTest, TheOpenAiClientGetsItsAnswer) {
  const std::string base = start_on_free_port();
  provider->script(fakes::ProviderScript::answer(fakes::chat_completion_json("pong from the mesh")));
  const std::string source = std::getenv("TV_SOURCE_DIR") ? std::getenv("TV_SOURCE_DIR") : ".";
  for (const char* mode : {"", "--stream"}) {
    base::SpawnOptions options;
    options.argv = {"node", source + "/tests/ui/support/openai_chat.mjs", base + "/v1", "kz-dummy-entry",
                    "m"};
    if (*mode) options.argv.emplace_back(mode);
    options.stdout_mode = base::StdioMode::Pipe;
    options.stderr_mode = base::StdioMode::Inherit;
    auto child = base::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string out;
    run([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 4096> buffer;
      for (;;) {
        auto n = co_await child->read_stdout(buffer);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
    }());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << mode;
    EXPECT_EQ(out, "pong from the mesh\n") << mode;
  }
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_NE(c.params().value().find(R"("stream":false)"), std::string::npos);
}

}  // namespace proxy_test
