// What the workbench server adds to one /api round trip. One run, 8 clients on 8 keep-alive
// connections sending one request after another (a 200-byte request, a 300-byte reply):
//   fixed body  the same HTTP server and layers, a route that answers the reply at once
//   /api        the workbench's route: the gate (Host, bearer token), the body to a dispatcher that
//               runs on the blocking pool as the agent host's bridge does, the reply back unchanged
// Requests per second and p50/p99 latency for each, and the ratios /api over fixed body.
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

#include "app/agent_host/workbench_server.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "net/http_client.hpp"

namespace workbench_server_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 1000;

const std::string kRequest = R"({"cmd":"list_sessions","pad":")" + std::string(170, 'x') + "\"}";
const std::string kReply = R"({"ok":true,"data":{"sessions":[],"pad":")" + std::string(260, 'y') + "\"}}";

// The dispatcher stand-in: the fixed reply, computed on the blocking pool.
class BenchBackend final : public app::agent_host::WorkbenchBackend {
 public:
  explicit BenchBackend(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}
  asio::awaitable<base::Result<std::string>> dispatch(std::string request) override {
    auto answer = [request = std::move(request)] { return request.empty() ? std::string() : kReply; };
    std::string reply = co_await base::run_blocking(blocking_, std::move(answer));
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
  asio::any_io_executor blocking_;
};

asio::awaitable<net::HttpResponse> fixed_reply(net::HttpRequest) {
  co_return net::HttpResponse::json(200, kReply);
}

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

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
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = all.size() / seconds;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-10s %d clients %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, kClients, f.per_second,
              f.p50_us, f.p99_us);
}

}  // namespace workbench_server_bench_detail

int main() {
  namespace d = workbench_server_bench_detail;
  namespace asio = boost::asio;
  base::Runtime runtime;

  net::Router fixed_router;
  fixed_router.add("POST", "/api", &d::fixed_reply);
  auto fixed = net::HttpServer::bind(runtime.executor(), net::SocketAddress{"127.0.0.1", 0},
                                     std::move(fixed_router), app::agent_host::workbench_server_options());
  app::agent_host::WorkbenchServerState state;
  state.token = "bench-token";
  state.app = std::make_shared<d::BenchBackend>(runtime.blocking_executor());
  auto workbench = app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
  if (!fixed || !workbench) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  auto fixed_served = asio::co_spawn(runtime.executor(), (*fixed)->serve(), asio::use_future);
  auto workbench_served = asio::co_spawn(runtime.executor(), (*workbench)->serve(), asio::use_future);
  const std::string fixed_url = "http://127.0.0.1:" + std::to_string((*fixed)->address().port) + "/api";
  const std::string api_url = "http://127.0.0.1:" + std::to_string((*workbench)->address().port) + "/api";
  {
    net::HttpClient client(runtime.executor());
    const d::Figures base = d::measure(runtime, client, fixed_url);
    const d::Figures api = d::measure(runtime, client, api_url);
    d::print("fixed body", base);
    d::print("/api", api);
    std::printf("/api over fixed body: time per request ratio %.2f, p50 ratio %.2f (goal: at most 1.30)\n",
                base.per_second / api.per_second, api.p50_us / base.p50_us);
  }
  (*fixed)->stop();
  (*workbench)->stop();
  fixed_served.get();
  workbench_served.get();
  return 0;
}
