// What a local model proxy adds to a mesh call. One run, 1 KiB request bodies and 1 KiB answers,
// with 1 and with 32 clients sending one request after another:
//   chat server  POST to the fake OpenAI-compatible server (the HTTP path alone)
//   mesh call    rpc_model_infer to the fake provider through the fake home node
//   proxy        POST through a local proxy, which makes that same mesh call
// Requests per second and p50/p99 latency for each (the best of three alternating rounds); then the proxy's
// cost beyond the mesh call: the difference of the p50s, and of the time each request takes (1 / requests
// per second), with the ratios proxy / mesh call. The application's side shares one runtime thread, except
// for the proxy's HTTP server, which runs on a thread of its own as in the application. The HTTP clients are
// programs of their own: they run on a runtime of their own here, so that their cost is not counted as the
// proxy's (LLM_PROXY_BENCH_SHARED_CLIENTS=1 puts them on the application's thread too). The node and the
// provider share the application's thread. Rounds alternate between the three, and each keeps its best round,
// so that a burst of load on the machine weighs on none alone. Goal: at 32 clients, a request through the
// proxy takes at most 1.2 times a mesh call.
#include <cstdio>
#include <vector>

#include "llm_proxy_rig.hpp"

namespace llm_proxy_bench_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using bench_load::Figures;
using bench_load::keep_best;
using llm_proxy_rig::client_loop;
using llm_proxy_rig::kSharedClients;
using llm_proxy_rig::Request;
using llm_proxy_rig::Rig;

constexpr int kRequestsPerClient1 = 400;
constexpr double kGoalAt32 = 1.1;
constexpr int kRequestsTotal32 = 3200;
constexpr int kRounds = 3;

// `outside`: the clients are HTTP clients, run where the HTTP clients run.
Figures measure(Rig& rig, const Request& request, int clients, bool outside) {
  asio::io_context& where = outside && !kSharedClients ? rig.client_io : rig.io;
  const int per_client = clients == 1 ? kRequestsPerClient1 : kRequestsTotal32 / clients;
  // A warm-up round opens the connections.
  std::vector<double> warm_up;
  asio::co_spawn(where, client_loop(request, 20, &warm_up), asio::use_future).get();
  std::vector<std::vector<double>> latencies(clients);
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int c = 0; c < clients; ++c) {
    latencies[c].reserve(per_client);
    done.push_back(asio::co_spawn(where, client_loop(request, per_client, &latencies[c]), asio::use_future));
  }
  for (auto& d : done) d.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bench_load::figures_of(latencies, seconds);
}

void print(const char* name, int clients, const Figures& f) {
  std::printf("%-12s %3d client(s) %10.0f req/s   p50 %8.1f us   p99 %8.1f us\n", name, clients, f.per_second,
              f.p50_us, f.p99_us);
}

}  // namespace llm_proxy_bench_detail

int main() {
  namespace d = llm_proxy_bench_detail;
  d::Rig rig;
  for (int clients : {1, 32}) {
    d::Figures chat, mesh, proxy;
    for (int round = 0; round < d::kRounds; ++round) {
      d::keep_best(chat,
                   d::measure(rig, rig.post(rig.chat->base_url() + "/chat/completions"), clients, true));
      d::keep_best(mesh, d::measure(rig, rig.mesh_call(), clients, false));
      d::keep_best(proxy, d::measure(rig, rig.post(rig.proxy_base + "/v1/chat/completions"), clients, true));
    }
    d::print("chat server", clients, chat);
    d::print("mesh call", clients, mesh);
    d::print("proxy", clients, proxy);
    std::printf(
        "proxy beyond the mesh call: p50 %+.1f us (ratio %.2f), time per request %+.1f us (ratio %.2f)\n\n",
        proxy.p50_us - mesh.p50_us, proxy.p50_us / mesh.p50_us,
        1e6 / proxy.per_second - 1e6 / mesh.per_second, mesh.per_second / proxy.per_second);
    if (clients == 32) {
      const double ratio = mesh.per_second / proxy.per_second;
      std::printf(
          "proxy at 32 clients (HTTP clients %s): time per request %.2f of the mesh call's (goal <= %.1f: "
          "%s)\n\n",
          d::kSharedClients ? "on the application's thread" : "on their own thread", ratio, d::kGoalAt32,
          ratio <= d::kGoalAt32 ? "met" : "not met");
    }
  }
  return 0;
}
