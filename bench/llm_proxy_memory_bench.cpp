// What a proxied call leaves behind. The fake home node, the fake provider (which answers calls as the
// gateway does, through a mesh client of its own) and the application's side run in this process; the heap
// in use (glibc's allocated bytes over every arena) is read before and after each phase of requests, with
// 8 clients sending one request after another:
//   node call    rpc_call of a method of the node (one stream there and back, nothing pushed)
//   mesh call    rpc_model_infer to the provider (the shared per-call path; its result is pushed)
//   stream call  rpc_model_infer_stream, its results read to the end
//   proxy        POST through a local proxy, which makes the mesh call
// Each is warmed up first (connections, pools and caches reach their size), then runs three phases; the
// bytes per request of each phase are printed, and the goal is at most 1 byte per request after warm-up
// (the median phase, so that a buffer growing once in a phase does not count as a leak).
// What stays is the QUIC library's: ngtcp2 0.12 never closes a stream that the peer opened for sending
// only, so each result or call the node pushes to a client (on such a stream) keeps its stream record
// in the library until the connection closes; our own records of it are gone. A call answered on the
// stream it went out on (the node call) leaves nothing. The bench runs once with connections that are
// never renewed and once with connections that renew themselves past a number of pushed streams, as the
// application's and the gateway's do, and then a long loop on the latter, with the heap's peak.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "llm_proxy_rig.hpp"
#include "mesh_client/rpc_call.hpp"

namespace llm_proxy_memory_bench_detail {

namespace asio = boost::asio;
using llm_proxy_rig::client_loop;
using llm_proxy_rig::kSharedClients;
using llm_proxy_rig::Request;
using llm_proxy_rig::Rig;

constexpr int kClients = 8;
constexpr int kWarmUpRequests = 4000;
constexpr int kPhaseRequests = 8000;
constexpr int kPhases = 3;
constexpr double kGoalBytesPerRequest = 1.0;

std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

void run_requests(Rig& rig, const Request& request, int total, bool outside) {
  asio::io_context& where = outside && !kSharedClients ? rig.client_io : rig.io;
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::future<void>> done;
  for (int c = 0; c < kClients; ++c)
    done.push_back(
        asio::co_spawn(where, client_loop(request, total / kClients, &latencies[c]), asio::use_future));
  for (auto& d : done) d.get();
}

Request node_call(Rig& rig) {
  return [&rig]() -> asio::awaitable<bool> {
    auto answer =
        co_await mesh_client::rpc_call(*rig.client, "directory.register", mesh::Any(), rig.client->self_id);
    co_return answer.has_value();
  };
}

Request stream_call(Rig& rig) {
  return [&rig]() -> asio::awaitable<bool> {
    const std::string body = llm_proxy_rig::request_body();
    auto stream = co_await mesh_client::rpc_model_infer_stream(*rig.client, rig.provider->id(),
                                                               base::Bytes(body.begin(), body.end()),
                                                               std::nullopt, std::chrono::seconds(30));
    if (!stream) co_return false;
    bool ok = false;
    while (auto result = co_await mesh_client::next_result(*stream)) ok = result->ok() || ok;
    co_return ok;
  };
}

// Bytes per request of each phase after the warm-up.
std::vector<double> measure(Rig& rig, const Request& request, bool outside) {
  run_requests(rig, request, kWarmUpRequests, outside);
  std::vector<double> per_request;
  for (int phase = 0; phase < kPhases; ++phase) {
    const std::size_t before = heap_in_use();
    run_requests(rig, request, kPhaseRequests, outside);
    const std::size_t after = heap_in_use();
    per_request.push_back((static_cast<double>(after) - static_cast<double>(before)) / kPhaseRequests);
  }
  return per_request;
}

bool report(const char* name, std::vector<double> phases) {
  std::printf("%-12s bytes per request after warm-up:", name);
  for (double b : phases) std::printf(" %8.1f", b);
  std::sort(phases.begin(), phases.end());
  const double median = phases[phases.size() / 2];
  const bool met = median <= kGoalBytesPerRequest;
  std::printf("   median %.1f (goal <= %.0f: %s)\n", median, kGoalBytesPerRequest, met ? "met" : "not met");
  return met;
}

// The heap over a long loop of mesh calls on a rig whose connections renew themselves. What a connection
// keeps rises until its renewal and falls at it, so the heap is read after each round of an eighth of a
// renewal's calls and the highest reading of the first two renewals is compared with that of the last two:
// memory that stays flat reaches the same peak again.
void long_loop(Rig& rig, std::size_t renew_every) {
  const int per_client = static_cast<int>(renew_every) / kClients;
  const Request call = rig.mesh_call();
  run_requests(rig, call, 2 * per_client * kClients, false);
  constexpr int kRounds = 64;  // eight renewals of each connection
  constexpr int kWindow = 16;  // two renewals
  const int round_requests = per_client * kClients / 8;
  const std::size_t start = heap_in_use();
  std::size_t first_peak = 0;
  std::size_t last_peak = 0;
  std::size_t peak = start;
  for (int round = 0; round < kRounds; ++round) {
    run_requests(rig, call, round_requests, false);
    const std::size_t now = heap_in_use();
    peak = std::max(peak, now);
    if (round < kWindow) first_peak = std::max(first_peak, now);
    if (round >= kRounds - kWindow) last_peak = std::max(last_peak, now);
  }
  const double between = static_cast<double>(kRounds - kWindow) * round_requests;
  const double per_request = (static_cast<double>(last_peak) - static_cast<double>(first_peak)) / between;
  std::printf(
      "long loop   %d mesh calls after warm-up: peak of the last two renewals %+.0f bytes from that of the "
      "first "
      "two, %+.2f bytes per request (goal <= %.0f: %s)\n",
      kRounds * round_requests, static_cast<double>(last_peak) - static_cast<double>(first_peak), per_request,
      kGoalBytesPerRequest, per_request <= kGoalBytesPerRequest ? "met" : "not met");
  std::printf(
      "            heap at the loop's start %zu bytes, its peak %zu bytes (%+.0f), at its end %zu bytes\n",
      start, peak, static_cast<double>(peak) - static_cast<double>(start), heap_in_use());
}

}  // namespace llm_proxy_memory_bench_detail

int main() {
  namespace d = llm_proxy_memory_bench_detail;
  {
    std::printf("connections never renewed (as before):\n");
    d::Rig rig(mesh_client::RenewOptions{.pushed_streams = 0});
    const std::size_t start = d::heap_in_use();
    std::printf("heap in use after start-up: %zu bytes\n", start);
    d::report("node call", d::measure(rig, d::node_call(rig), false));
    d::report("mesh call", d::measure(rig, rig.mesh_call(), false));
    d::report("stream call", d::measure(rig, d::stream_call(rig), false));
    d::report("proxy", d::measure(rig, rig.post(rig.proxy_base + "/v1/chat/completions"), true));
    std::printf(
        "(what a pushed result leaves is the stream record that ngtcp2 0.12 keeps for every stream a peer "
        "opened for sending only, until the connection closes)\n");
  }
  {
    const mesh_client::RenewOptions renew;
    std::printf("connections renewed every %zu pushed streams:\n", renew.pushed_streams);
    d::Rig rig(renew);
    std::printf(
        "(each phase below gains until a renewal and loses what it kept at one: the long loop is the "
        "figure)\n");
    d::report("mesh call", d::measure(rig, rig.mesh_call(), false));
    d::report("proxy", d::measure(rig, rig.post(rig.proxy_base + "/v1/chat/completions"), true));
    d::long_loop(rig, renew.pushed_streams);
  }
  return 0;
}
