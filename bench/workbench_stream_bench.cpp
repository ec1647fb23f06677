// The workbench's first token: a send through /api/stream of the real application (built as the
// host builds it, on an empty data directory, its model the fake chat server streaming 1 000
// tokens) against the fake model's own stream asked directly with the same client in the same
// run. For each send: when the fake holds the turn's request (the request ready), when the first
// delta reaches the client, and the same first token asked of the fake directly; the overhead is
// the difference of the two first tokens. Each send opens a new session (two messages and every
// tool specification, as a first send does; the session is created through /api first, as the page
// does before its first send), and waits for the calls the turn leaves behind (the title, the one
// after the turn) before the next, so that sends do not overlap.
// Goals: request ready at most 5 ms after /api/stream arrives; first-token overhead at most 10 ms.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/model/memory_key_store.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "hosted_app_rig.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace workbench_stream_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 1000;
constexpr int kSends = 15;
constexpr double kReadyGoalMs = 5.0;
constexpr double kOverheadGoalMs = 10.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sends `request` and answers when the first body piece holding `marker` arrived (and the body
// ended).
Clock::time_point first_piece(base::Runtime& runtime, net::HttpClient& client, net::HttpClientRequest request,
                              std::string marker) {
  auto first = std::make_shared<std::optional<Clock::time_point>>();
  auto seen = std::make_shared<std::string>();
  request.timeout = std::chrono::seconds(60);
  request.on_body = [first, seen, marker](std::string_view piece) {
    if (*first) return;
    seen->append(piece);
    if (seen->find(marker) != std::string::npos) *first = Clock::now();
  };
  auto response = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
  if (!response || response->status != 200 || !*first)
    throw std::runtime_error("no first token: " + (response ? *seen : response.error().message));
  return **first;
}

// Until the fake has held no new request for a while: the calls a turn leaves behind are done.
void settle(const fakes::FakeChatServer& chat) {
  std::size_t count = chat.requests().size();
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::size_t now = chat.requests().size();
    quiet = now == count ? quiet + 1 : 0;
    count = now;
  }
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string load(text);
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field)
    end = load.find(' ', end + (field ? 1 : 0));
  return load.substr(0, end);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace workbench_stream_bench_detail

int main() {
  namespace d = workbench_stream_bench_detail;
  namespace asio = boost::asio;
  test_support::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* name : {"ZEL_AGENT_MODEL_BASE_URL", "ZEL_AGENT_MODEL_API_KEY", "ZEL_AGENT_MODEL"})
    ::unsetenv(name);
  app::agent_host::AgentRuntime agent_runtime;
  base::Runtime runtime;
  base::Runtime client_runtime;
  std::shared_ptr<fakes::FakeChatServer> chat =
      asio::co_spawn(runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  std::vector<std::string> pieces;
  for (int i = 0; i < d::kTokens; ++i) pieces.push_back(i % 2 ? "字" : " tok");
  chat->script(pieces);
  std::shared_ptr<app::agent_host::HostedAgent> application =
      bench_hosted_app::real_application(runtime, agent_runtime, dir.path(), chat->base_url());

  app::agent_host::WorkbenchServerState state;
  state.token = "bench-token";
  state.app = application;
  auto server = app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  auto served = asio::co_spawn(runtime.executor(), (*server)->serve(), asio::use_future);
  const std::string api_url = "http://127.0.0.1:" + std::to_string((*server)->address().port) + "/api";
  const std::string stream_url = api_url + "/stream";
  std::vector<double> ready, app_first, direct_first, overhead;
  std::size_t request_bytes = 0;
  {
    net::HttpClient client(client_runtime.executor());
    for (int i = -1; i < d::kSends; ++i) {  // the first send warms up and is not counted
      // The fake's own stream, asked directly as the model client asks it.
      net::HttpClientRequest direct;
      direct.method = "POST";
      direct.url = chat->base_url() + "/chat/completions";
      direct.headers.add("Content-Type", "application/json");
      direct.body = R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
      const auto direct_start = d::Clock::now();
      const auto direct_token = d::first_piece(client_runtime, client, std::move(direct), "\"content\"");

      // The page's new conversation: create_session, then the first send.
      const std::string session_id = "bench-" + std::to_string(i + 1);
      net::HttpClientRequest create;
      create.method = "POST";
      create.url = api_url;
      create.headers.add("Authorization", "Bearer bench-token");
      create.headers.add("Content-Type", "application/json");
      create.body = R"({"cmd":"create_session","id":")" + session_id + R"("})";
      d::first_piece(client_runtime, client, std::move(create), session_id);

      const std::size_t before = chat->requests().size();
      net::HttpClientRequest send;
      send.method = "POST";
      send.url = stream_url;
      send.headers.add("Authorization", "Bearer bench-token");
      send.headers.add("Content-Type", "application/json");
      send.body = R"({"session_id":")" + session_id + R"(","text":"你好"})";
      const auto start = d::Clock::now();
      const auto token = d::first_piece(client_runtime, client, std::move(send), "text_delta");
      const std::vector<fakes::FakeChatServer::Request> held = chat->requests();
      if (held.size() <= before) throw std::runtime_error("the turn made no model request");
      d::settle(*chat);
      if (i < 0) continue;
      request_bytes = held[before].body.size();
      ready.push_back(d::ms(held[before].at - start));
      app_first.push_back(d::ms(token - start));
      direct_first.push_back(d::ms(direct_token - direct_start));
      overhead.push_back(app_first.back() - direct_first.back());
    }
  }
  const double ready_ms = d::median(ready);
  const double overhead_ms = d::median(overhead);
  std::printf(
      "workbench first token over %d sends (median; a new session each, the fake streaming %d tokens; "
      "load %s)\n",
      d::kSends, d::kTokens, d::load_average().c_str());
  std::printf(
      "  request ready      %8.2f ms after /api/stream was sent (%zu-byte request)   goal <= %.0f ms: %s\n",
      ready_ms, request_bytes, d::kReadyGoalMs, ready_ms <= d::kReadyGoalMs ? "met" : "NOT met");
  std::printf("  first token        %8.2f ms through the workbench, %8.2f ms from the fake directly\n",
              d::median(app_first), d::median(direct_first));
  std::printf(
      "  first-token overhead %6.2f ms                                            goal <= %.0f ms: %s\n",
      overhead_ms, d::kOverheadGoalMs, overhead_ms <= d::kOverheadGoalMs ? "met" : "NOT met");
  (*server)->stop();
  served.get();
  asio::co_spawn(runtime.executor(), application->shutdown(), asio::use_future).get();
  application.reset();
  asio::co_spawn(
      runtime.executor(),
      [](std::shared_ptr<fakes::FakeChatServer> server) -> asio::awaitable<void> {
        server->stop();
        co_return;
      }(chat),
      asio::use_future)
      .get();
  agent_runtime.stop();
  return 0;
}
