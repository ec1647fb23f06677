// What the workbench server adds to one /api round trip. One run, 8 clients on 8 keep-alive
// connections sending one request after another (a 200-byte request, a 300-byte reply); the
// clients run on a runtime of their own, as the page does in its own process:
//   fixed body  the same HTTP server and layers, a route that answers the reply at once
//   /api inline the workbench's route (the gate: Host, bearer token; the body checked and handed
//               on; the reply back unchanged) with a dispatcher that answers on the server's thread
//   /api        the same with the dispatcher on the agent host's own runtime, as its bridge runs it
//   /api pool   the same with the dispatcher on the blocking pool
// Requests per second and p50/p99 latency for each (the best of three alternating rounds), and the
// ratios /api over fixed body.
// Goal: /api takes at most 1.3 times the fixed body's time per request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "load_figures.hpp"
#include "net/http_client.hpp"

namespace workbench_server_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 500;
constexpr int kRounds = 3;

const std::string kRequest = R"({"cmd":"list_sessions","pad":")" + std::string(170, 'x') + "\"}";
const std::string kReply = R"({"ok":true,"data":{"sessions":[],"pad":")" + std::string(260, 'y') + "\"}}";

// The dispatcher stand-in: the fixed reply, computed where the bridge would run the dispatcher (the
// agent runtime), on the blocking pool, or at once.
asio::awaitable<std::string> fixed_answer(std::string request) {
  co_return request.empty() ? std::string() : kReply;
}

class BenchBackend final : public app::agent_host::WorkbenchBackend {
 public:
  BenchBackend(app::agent_host::AgentRuntime* agent_runtime, std::optional<asio::any_io_executor> blocking)
      : agent_runtime_(agent_runtime), blocking_(std::move(blocking)) {}
  asio::awaitable<base::Result<std::string>> dispatch(std::string request) override {
    if (agent_runtime_ != nullptr) {
      std::move_only_function<asio::awaitable<std::string>()> body = [request = std::move(request)] {
        return fixed_answer(request);
      };
      base::Result<std::string> reply =
          co_await app::agent_host::run_on_agent_runtime<std::string>(*agent_runtime_, std::move(body));
      co_return reply;
    }
    if (!blocking_) co_return request.empty() ? std::string() : kReply;
    auto answer = [request = std::move(request)] { return request.empty() ? std::string() : kReply; };
    std::string reply = co_await base::run_blocking(*blocking_, std::move(answer));
    co_return reply;
  }
  void start_stream_send(base::JsonResult<app::local_store::Req>, agent::app::StreamChannel) override {}
  agent::app::BusReceiver subscribe() override { throw std::logic_error("not used"); }
  agent::app::AppResult<agent::app::StagedUpload> stage_upload(base::ByteView, std::string_view) override {
    return std::unexpected(agent::app::AppError{});
  }
  agent::app::AppResult<agent::app::AttachmentFile> read_attachment(std::string_view,
                                                                    std::string_view) override {
    return std::unexpected(agent::app::AppError{});
  }

 private:
  app::agent_host::AgentRuntime* agent_runtime_;
  std::optional<asio::any_io_executor> blocking_;
};

asio::awaitable<net::HttpResponse> fixed_reply(net::HttpRequest) {
  co_return net::HttpResponse::json(200, kReply);
}

using bench_load::Figures;
using bench_load::keep_best;

asio::awaitable<void> client_loop(net::HttpClient* client, std::string url, int count,
                                  std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    net::HttpClientRequest request;
    request.method = "POST";
    request.url = url;
    request.body = kRequest;
    request.headers.add("Authorization", "Bearer bench-token");
    request.headers.add("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(30);
    const auto start = Clock::now();
    auto response = co_await client->send(std::move(request));
    if (!response || response->status != 200 || response->body != kReply)
      throw std::runtime_error("a request failed");
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

Figures measure(base::Runtime& runtime, net::HttpClient& client, const std::string& url) {
  auto run = [&](int count, std::vector<std::vector<double>>& latencies) {
    std::vector<std::future<void>> done;
    for (int c = 0; c < kClients; ++c) {
      done.push_back(asio::co_spawn(runtime.executor(), client_loop(&client, url, count, &latencies[c]),
                                    asio::use_future));
    }
    for (auto& d : done) d.get();
  };
  std::vector<std::vector<double>> warm_up(kClients);
  run(50, warm_up);  // opens the connections
  std::vector<std::vector<double>> latencies(kClients);
  const auto start = Clock::now();
  run(kRequestsPerClient, latencies);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bench_load::figures_of(latencies, seconds);
}

void print(const char* name, const Figures& f) {
  std::printf("%-11s %d clients %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, kClients, f.per_second,
              f.p50_us, f.p99_us);
}

}  // namespace workbench_server_bench_detail

int main() {
  namespace d = workbench_server_bench_detail;
  namespace asio = boost::asio;
  app::agent_host::AgentRuntime agent_runtime;
  base::Runtime runtime;
  base::Runtime client_runtime;

  net::Router fixed_router;
  fixed_router.add("POST", "/api", &d::fixed_reply);
  auto fixed = net::HttpServer::bind(runtime.executor(), net::SocketAddress{"127.0.0.1", 0},
                                     std::move(fixed_router), app::agent_host::workbench_server_options());
  auto bind_api = [&](app::agent_host::AgentRuntime* on_agent_runtime,
                      std::optional<asio::any_io_executor> blocking) {
    app::agent_host::WorkbenchServerState state;
    state.token = "bench-token";
    state.app = std::make_shared<d::BenchBackend>(on_agent_runtime, std::move(blocking));
    return app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
  };
  auto inline_api = bind_api(nullptr, std::nullopt);
  auto workbench = bind_api(&agent_runtime, std::nullopt);
  auto pool_api = bind_api(nullptr, runtime.blocking_executor());
  if (!fixed || !inline_api || !workbench || !pool_api) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  std::vector<std::shared_ptr<net::HttpServer>> servers{*fixed, *inline_api, *workbench, *pool_api};
  std::vector<std::future<base::Status>> served;
  std::vector<std::string> urls;
  for (const auto& server : servers) {
    served.push_back(asio::co_spawn(runtime.executor(), server->serve(), asio::use_future));
    urls.push_back("http://127.0.0.1:" + std::to_string(server->address().port) + "/api");
  }
  {
    net::HttpClient client(client_runtime.executor());
    // Rounds alternate between the three, and each keeps its best round, so that a burst of load on
    // the machine weighs on neither alone.
    std::vector<d::Figures> best(servers.size());
    for (int round = 0; round < d::kRounds; ++round) {
      for (std::size_t i = 0; i < servers.size(); ++i)
        d::keep_best(best[i], d::measure(client_runtime, client, urls[i]));
    }
    d::print("fixed body", best[0]);
    d::print("/api inline", best[1]);
    d::print("/api", best[2]);
    d::print("/api pool", best[3]);
    const char* names[] = {"", "/api inline", "/api", "/api pool"};
    for (std::size_t i = 1; i < servers.size(); ++i) {
      std::printf("%s over fixed body: time per request ratio %.2f, p50 ratio %.2f\n", names[i],
                  best[0].per_second / best[i].per_second, best[i].p50_us / best[0].p50_us);
    }
    const double ratio = best[0].per_second / best[2].per_second;
    std::printf("/api (the bridge's way) over fixed body: time per request %.2f (goal <= 1.30: %s)\n", ratio,
                ratio <= 1.3 ? "met" : "not met");
  }
  for (const auto& server : servers) server->stop();
  for (auto& s : served) s.get();
  agent_runtime.stop();
  return 0;
}
