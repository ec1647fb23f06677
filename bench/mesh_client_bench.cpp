// RPC round trips through the fake home node over loopback, one client: calls one
// after another and 16 at a time, beside a raw p2p request/response on the same
// kind of connection (one stream per exchange, a 4-byte length and a small body each
// way), which is what bench/p2p_bench.cpp measures with 1 KiB frames.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/fake_home_node.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/rpc_call.hpp"
#include "p2p/endpoint_bind.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kConcurrent = 16;

crypto::Ed25519KeyPair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// The raw exchange's server: reads one length-prefixed frame per stream and echoes it.
asio::awaitable<void> echo_stream(p2p::BiStream s) {
  auto head = co_await s.recv.read_exact(4);
  if (!head) co_return;
  const std::size_t n = (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) |
                        (std::size_t{(*head)[2]} << 8) | (*head)[3];
  auto body = co_await s.recv.read_exact(n);
  if (!body) co_return;
  co_await s.send.write_all(*head);
  co_await s.send.write_all(*body);
  (void)s.send.finish();
}

asio::awaitable<void> echo_server(p2p::Endpoint server) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = co_await server.accept();
  if (!conn) co_return;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    asio::co_spawn(executor, echo_stream(std::move(*s)), asio::detached);
  }
}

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

    asio::co_spawn(io, echo_server(*echo_endpoint), asio::detached);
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

  asio::awaitable<bool> raw_exchange(const base::Bytes& frame) {
    auto s = co_await raw->open_bi();
    if (!s) co_return false;
    if (!co_await s->send.write_all(frame)) co_return false;
    (void)s->send.finish();
    auto reply = co_await s->recv.read_exact(frame.size());
    co_return reply.has_value();
  }
};

Rig& rig() {
  static Rig r;
  return r;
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
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kConcurrent; ++i) calls.push_back(asio::co_spawn(r.io, r.call(), asio::use_future));
    for (auto& c : calls) {
      if (!c.get()) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

void BM_RawP2pRequestResponse(benchmark::State& state) {
  auto& r = rig();
  // About the size of an encoded directory.register call frame.
  base::Bytes frame(4 + 64, 0x2a);
  frame[0] = frame[1] = frame[2] = 0;
  frame[3] = 64;
  for (auto _ : state) {
    if (!r.run(r.raw_exchange(frame))) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MeshRpcRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MeshRpc16Concurrent)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawP2pRequestResponse)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
