// RPC round trips through the fake home node over loopback, one client: calls one
// after another and 16 at a time, beside a raw p2p request/response on the same
// kind of connection, one after another and 16 at a time (one stream per exchange, a
// small length-prefixed body each way, answered by the echo of bench/p2p_echo.hpp).
// After the run: the 16-at-a-time calls per second against the raw exchanges at the
// same concurrency, with the goal of at least 0.8.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_home_node.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/rpc_call.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p_echo.hpp"

namespace {

namespace asio = boost::asio;
using p2p_echo::key;

constexpr int kConcurrent = 16;
constexpr double kGoalOfRaw = 0.8;

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::optional<p2p::Endpoint> client_endpoint;
  std::optional<mesh_client::MeshClient> client;
  std::optional<p2p::Endpoint> echo_endpoint;
  std::optional<p2p::Connection> raw;

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }

  Rig() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    run(start());
  }
  ~Rig() {
    client.reset();
    raw.reset();
    run(stop());
    work.reset();
    for (auto& t : threads) t.join();
  }

  asio::awaitable<bool> start() {
    node = co_await fakes::FakeHomeNode::start(key(1));
    node->keep_received(false);  // a list of every call made would grow through the whole run
    std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
    p2p::EndpointConfig client_config{key(2), alpns, p2p::mesh_transport_settings(), {}};
    p2p::EndpointConfig echo_config{key(3), alpns, p2p::mesh_transport_settings(), {}};
    auto c = co_await p2p::Endpoint::bind(std::move(client_config));
    auto e = co_await p2p::Endpoint::bind(std::move(echo_config));
    if (!c || !e) throw std::runtime_error("bind failed");
    client_endpoint.emplace(std::move(*c));
    echo_endpoint.emplace(std::move(*e));
    auto dialled = co_await mesh_client::mesh_connect(*client_endpoint, node->address());
    if (!dialled) throw std::runtime_error("dial failed");
    client.emplace(std::move(*dialled));

    asio::co_spawn(io, accept_echo(*echo_endpoint), asio::detached);
    p2p::NodeAddress echo_address;
    echo_address.node_id = echo_endpoint->node_id();
    echo_address.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, echo_endpoint->port()));
    auto conn = co_await client_endpoint->connect(echo_address, std::string(p2p::kMeshAlpn));
    if (!conn) throw std::runtime_error("raw dial failed");
    raw.emplace(std::move(*conn));
    co_return true;
  }

  asio::awaitable<bool> stop() {
    co_await client_endpoint->close();
    co_await echo_endpoint->close();
    co_await node->stop();
    co_return true;
  }

  asio::awaitable<bool> call() {
    auto r = co_await mesh_client::rpc_call(*client, "directory.register", mesh::Any(), client->self_id);
    co_return r.has_value() && r->ok();
  }

  static asio::awaitable<void> accept_echo(p2p::Endpoint server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    co_await p2p_echo::serve(std::move(*conn), 0);
  }

  // The opcode and one frame in a single write, as a mesh call writes its frame.
  asio::awaitable<bool> raw_exchange(const base::Bytes& request) {
    auto s = co_await raw->open_bi();
    if (!s) co_return false;
    if (!co_await s->send.write_all(request)) co_return false;
    (void)s->send.finish();
    auto reply = co_await s->recv.read_exact(request.size() - 1);
    co_return reply.has_value();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// An echo request about the size of an encoded directory.register call frame: the opcode,
// then one frame of 64 bytes.
base::Bytes raw_request() {
  const base::Bytes frame = p2p_echo::make_frame(64);
  base::Bytes request(1 + frame.size(), 'E');
  for (std::size_t i = 0; i < frame.size(); ++i) request[1 + i] = frame[i];
  return request;
}

// Runs `count` exchanges at once, each made by `one`, and waits for all of them.
template <class One>
bool all_at_once(Rig& r, int count, One one) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < count; ++i) calls.push_back(asio::co_spawn(r.io, one(), asio::use_future));
  bool ok = true;
  for (auto& c : calls) ok = c.get() && ok;
  return ok;
}

void BM_MeshRpcRoundTrip(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    if (!r.run(r.call())) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MeshRpc16Concurrent(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    if (!all_at_once(r, kConcurrent, [&r] { return r.call(); })) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

void BM_RawP2pRequestResponse(benchmark::State& state) {
  auto& r = rig();
  const base::Bytes request = raw_request();
  for (auto _ : state) {
    if (!r.run(r.raw_exchange(request))) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawP2p16Concurrent(benchmark::State& state) {
  auto& r = rig();
  const base::Bytes request = raw_request();
  for (auto _ : state) {
    if (!all_at_once(r, kConcurrent, [&r, &request] { return r.raw_exchange(request); })) {
      state.SkipWithError("exchange failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

// Both batches of 16 in turns, one of each at a time: the two rates see the same machine
// within milliseconds, where separate runs a second or two apart see its speed drift.
void BM_Mesh16AndRaw16InTurns(benchmark::State& state) {
  auto& r = rig();
  const base::Bytes request = raw_request();
  using Clock = std::chrono::steady_clock;
  double mesh_s = 0, raw_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!all_at_once(r, kConcurrent, [&r] { return r.call(); })) state.SkipWithError("call failed");
    const auto between = Clock::now();
    if (!all_at_once(r, kConcurrent, [&r, &request] { return r.raw_exchange(request); })) {
      state.SkipWithError("exchange failed");
    }
    const auto end = Clock::now();
    mesh_s += std::chrono::duration<double>(between - start).count();
    raw_s += std::chrono::duration<double>(end - between).count();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kConcurrent);
  // This run's two rates and their ratio; the summary takes the repetitions' medians.
  const double n = static_cast<double>(state.iterations() * kConcurrent);
  if (mesh_s > 0 && raw_s > 0) {
    state.counters["mesh_per_s"] = n / mesh_s;
    state.counters["raw_per_s"] = n / raw_s;
    state.counters["mesh_of_raw"] = raw_s / mesh_s;
  }
}

BENCHMARK(BM_MeshRpcRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MeshRpc16Concurrent)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawP2pRequestResponse)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawP2p16Concurrent)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Mesh16AndRaw16InTurns)->UseRealTime()->MinTime(4.0);

// Every repetition's figures, read back from the reporter (not the calls that find a
// repetition's iteration count).
struct Rates {
  std::vector<double> mesh16, raw16;
  std::vector<double> turns_mesh, turns_raw, turns_ratio;
};
Rates g_rates;

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions of each, in random turns, unless the command line says otherwise.
  p2p_echo::RepeatedArgs repeated(argc, argv, 3);
  benchmark::Initialize(&repeated.count, repeated.args.data());
  p2p_echo::RepetitionsReporter reporter;
  reporter.collect("BM_MeshRpc16Concurrent", "items_per_second", &g_rates.mesh16);
  reporter.collect("BM_RawP2p16Concurrent", "items_per_second", &g_rates.raw16);
  reporter.collect("BM_Mesh16AndRaw16InTurns", "mesh_per_s", &g_rates.turns_mesh);
  reporter.collect("BM_Mesh16AndRaw16InTurns", "raw_per_s", &g_rates.turns_raw);
  reporter.collect("BM_Mesh16AndRaw16InTurns", "mesh_of_raw", &g_rates.turns_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double mesh = p2p_echo::median(g_rates.mesh16), raw = p2p_echo::median(g_rates.raw16);
  if (mesh > 0 && raw > 0) {
    std::printf(
        "mesh RPC 16 concurrent: %.0f calls/s, raw p2p 16 concurrent: %.0f exchanges/s, ratio %.2f "
        "(goal >= %.1f: %s)\n",
        mesh, raw, mesh / raw, kGoalOfRaw, mesh / raw >= kGoalOfRaw ? "met" : "not met");
  }
  if (!g_rates.turns_ratio.empty()) {
    const double ratio = p2p_echo::median(g_rates.turns_ratio);
    std::printf(
        "in turns of %d (median of %zu repetitions): mesh RPC %.0f calls/s, raw p2p %.0f exchanges/s, ratio "
        "%.2f (goal >= %.1f: %s)\n",
        kConcurrent, g_rates.turns_ratio.size(), p2p_echo::median(g_rates.turns_mesh),
        p2p_echo::median(g_rates.turns_raw), ratio, kGoalOfRaw, ratio >= kGoalOfRaw ? "met" : "not met");
  }
  return 0;
}
