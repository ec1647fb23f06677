// What the workbench server adds to one /api round trip. One run, 8 clients on 8 keep-alive
// connections sending one request after another (a 200-byte request); the clients run on a runtime
// of their own, as the page does in its own process:
//   fixed body   the same HTTP server and layers, a route that answers a 300-byte reply at once
//   /api inline  the workbench's route (the gate: Host, bearer token; the body checked and handed
//                on; the reply back unchanged) with a dispatcher that answers on the server's thread
//   /api at once the workbench's route in front of the real application on an empty data
//                directory, as the host runs it, with "turn_active", which answers from memory
//                where the request is: no hand-over
//   /api pool    the route with a dispatcher that answers on the blocking pool: the one hand-over
//                (there and back) of a command whose only wait is the pool
//   /api list    the real application with "list_sessions", which crosses as /api pool does and
//                adds the listing's own file work
//   /api runtime the route with a dispatcher on the agent host's own runtime, there and back (how
//                every request crossed before)
// Requests per second and p50/p99 latency for each (the best of five alternating rounds), and the
// ratios over fixed body.
// Goal: /api at once and /api pool take at most 1.3 times the fixed body's time per request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/app/agent_app.hpp"
#include "agent/model/memory_key_store.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "hosted_app_rig.hpp"
#include "load_figures.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace workbench_server_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 500;
constexpr int kRounds = 5;
// The goal of a row that has one: at most this many times the fixed body's time per request.
constexpr double kGoal = 1.1;

const std::string kRequest = R"({"cmd":"list_sessions","pad":")" + std::string(170, 'x') + "\"}";
const std::string kAtOnceRequest =
    R"({"cmd":"turn_active","session_id":"bench","pad":")" + std::string(145, 'x') + "\"}";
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
  agent::app::UploadStaging begin_upload(std::string_view extension) override {
    return agent::app::UploadStaging(std::nullopt, std::string(extension));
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

// One row: where it sends which request, and the reply it must get back.
struct Target {
  const char* name;
  std::string url;
  std::string request;
  std::string reply;
  bool goal = false;  // at most kGoal times the fixed body's time per request
};

asio::awaitable<void> client_loop(net::HttpClient* client, const Target* target, int count,
                                  std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    net::HttpClientRequest request;
    request.method = "POST";
    request.url = target->url;
    request.body = target->request;
    request.headers.add("Authorization", "Bearer bench-token");
    request.headers.add("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(30);
    const auto start = Clock::now();
    auto response = co_await client->send(std::move(request));
    if (!response || response->status != 200 || response->body != target->reply)
      throw std::runtime_error(std::string(target->name) + ": a request failed");
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

Figures measure(base::Runtime& runtime, net::HttpClient& client, const Target& target) {
  auto run = [&](int count, std::vector<std::vector<double>>& latencies) {
    std::vector<std::future<void>> done;
    for (int c = 0; c < kClients; ++c) {
      done.push_back(asio::co_spawn(runtime.executor(), client_loop(&client, &target, count, &latencies[c]),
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
  std::printf("%-12s %d clients %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, kClients, f.per_second,
              f.p50_us, f.p99_us);
}

// The reply the real application gives, asked once.
std::string first_reply(net::HttpClient& client, base::Runtime& runtime, const std::string& url,
                        const std::string& body) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers.add("Authorization", "Bearer bench-token");
  auto response = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
  if (!response || response->status != 200 || !response->body.starts_with(R"({"ok":true,)"))
    throw std::runtime_error("the real application did not answer " + body);
  return response->body;
}

}  // namespace workbench_server_bench_detail

int main() {
  namespace d = workbench_server_bench_detail;
  namespace asio = boost::asio;
  test_support::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  app::agent_host::AgentRuntime agent_runtime;
  base::Runtime runtime;
  base::Runtime client_runtime;
  std::shared_ptr<app::agent_host::HostedAgent> application =
      bench_hosted_app::real_application(runtime, agent_runtime, dir.path());

  net::Router fixed_router;
  fixed_router.add("POST", "/api", &d::fixed_reply);
  auto fixed = net::HttpServer::bind(
      runtime.executor(), net::SocketAddress{"127.0.0.1", 0}, std::move(fixed_router),
      app::agent_host::workbench_server_options(std::make_shared<app::agent_host::WorkbenchServerState>()));
  auto bind_api = [&](std::shared_ptr<app::agent_host::WorkbenchBackend> backend) {
    app::agent_host::WorkbenchServerState state;
    state.token = "bench-token";
    state.app = std::move(backend);
    return app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
  };
  auto inline_api = bind_api(std::make_shared<d::BenchBackend>(nullptr, std::nullopt));
  auto real_api = bind_api(application);
  auto runtime_api = bind_api(std::make_shared<d::BenchBackend>(&agent_runtime, std::nullopt));
  auto pool_api = bind_api(std::make_shared<d::BenchBackend>(nullptr, runtime.blocking_executor()));
  if (!fixed || !inline_api || !real_api || !runtime_api || !pool_api) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  std::vector<std::shared_ptr<net::HttpServer>> servers{*fixed, *inline_api, *real_api, *runtime_api,
                                                        *pool_api};
  std::vector<std::future<base::Status>> served;
  std::vector<std::string> urls;
  for (const auto& server : servers) {
    served.push_back(asio::co_spawn(runtime.executor(), server->serve(), asio::use_future));
    urls.push_back("http://127.0.0.1:" + std::to_string(server->address().port) + "/api");
  }
  {
    net::HttpClient client(client_runtime.executor());
    std::vector<d::Target> targets{
        {"fixed body", urls[0], d::kRequest, d::kReply},
        {"/api inline", urls[1], d::kRequest, d::kReply},
        {"/api at once", urls[2], d::kAtOnceRequest,
         d::first_reply(client, client_runtime, urls[2], d::kAtOnceRequest), true},
        {"/api pool", urls[4], d::kRequest, d::kReply, true},
        {"/api list", urls[2], d::kRequest, d::first_reply(client, client_runtime, urls[2], d::kRequest)},
        {"/api runtime", urls[3], d::kRequest, d::kReply},
    };
    // Rounds alternate between the rows, and each keeps its best round, so that a burst of load on
    // the machine weighs on none alone.
    std::vector<d::Figures> best(targets.size());
    for (int round = 0; round < d::kRounds; ++round) {
      for (std::size_t i = 0; i < targets.size(); ++i)
        d::keep_best(best[i], d::measure(client_runtime, client, targets[i]));
    }
    for (std::size_t i = 0; i < targets.size(); ++i) d::print(targets[i].name, best[i]);
    for (std::size_t i = 1; i < targets.size(); ++i) {
      const double ratio = best[0].per_second / best[i].per_second;
      const bool goal = targets[i].goal;
      std::printf("%-12s over fixed body: time per request ratio %.2f, p50 ratio %.2f", targets[i].name,
                  ratio, best[i].p50_us / best[0].p50_us);
      if (goal) std::printf("  (goal <= %.2f: %s)", d::kGoal, ratio <= d::kGoal ? "met" : "not met");
      std::printf("\n");
    }
  }
  for (const auto& server : servers) server->stop();
  for (auto& s : served) s.get();
  asio::co_spawn(runtime.executor(), application->shutdown(), asio::use_future).get();
  application.reset();
  agent_runtime.stop();
  return 0;
}
