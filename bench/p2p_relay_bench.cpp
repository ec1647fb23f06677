// QUIC connections through the relay server against the direct path, on loopback, in the
// same run: request/response latency with 1 KiB frames and bulk throughput of 32 MiB in
// 4 MiB frames, beside the direct path's figures. The relay server's own share is measured
// apart: two bare relay clients (no QUIC) pass 1 KiB messages back and forth, and 32 MiB one
// way in messages of 64 KiB. Goals: relayed QUIC at least 0.6 of what the relay alone carries
// one way, a relayed round trip at most 1.3 times the relay alone's.
//
// Each stream starts with an opcode byte. 'E': one frame follows and is echoed. 'S': frames
// follow until the sender stops, then one byte 'k' answers. A frame is a 4-byte big-endian
// length and the body. Every endpoint and the relay run on runtimes of their own, as they
// would in three processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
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

#include "base/runtime.hpp"
#include "crypto/ed25519.hpp"
#include "fakes/fake_relay_server.hpp"
#include "handoff_counts.hpp"
#include "net/websocket.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p_echo.hpp"

namespace {

using namespace p2p_echo;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallFrame = 1024;
constexpr std::size_t kBigFrame = 4u << 20;
constexpr std::size_t kBulkFrames = 8;  // 32 MiB
// A relayed exchange is the relay's own round trip plus one QUIC round trip between the ends: the
// goal is that and no more than a tenth of a direct round trip on top.
constexpr double kRelayedOverDirectGoal = 1.1;
const int kThreads = static_cast<int>(base::Runtime::Options{}.io_threads);
// A relay server forwards on several threads, each connection on a strand of its own: two
// here (more lose to the hand-offs between threads with two connections at work), or
// TV_RELAY_THREADS.
int relay_threads() {
  const char* given = std::getenv("TV_RELAY_THREADS");
  const int n = given ? std::atoi(given) : 0;
  return n > 0 ? n : 2;
}

struct Summary {
  // Each repetition's median latency and throughput.
  std::vector<double> direct_us, relay_us, forward_us;
  std::vector<double> direct_mib_s, relay_mib_s, forward_mib_s;
  // The relayed bulk's sender, sampled every millisecond: bytes in flight against the
  // congestion window, and the peer's connection window left.
  std::vector<p2p::Connection::FlowSample> relay_flow;
  // What the sender's relay writer found waiting behind each message during the relayed bulk.
  p2p::Endpoint::RelayWriteQueue relay_queue;
};
Summary g_summary;

// The relay, on a runtime of its own, with its test CA trusted by the endpoints.
struct RelaySetup {
  ThreadedRuntime runtime{relay_threads()};
  std::filesystem::path dir;
  std::shared_ptr<fakes::FakeRelayServer> server;
  RelaySetup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir = pattern;
    server = fakes::FakeRelayServer::start(runtime.io.get_executor(), dir);
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  }
  ~RelaySetup() {
    server->stop();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

RelaySetup& relay() {
  static RelaySetup setup;
  return setup;
}

// A client and a server endpoint and one connection between them: directly, or through
// the relay with the direct paths blocked.
struct Pair {
  ThreadedRuntime server_side{kThreads};
  ThreadedRuntime client_side{kThreads};
  std::optional<p2p::Endpoint> server;
  std::optional<p2p::Endpoint> client;
  std::optional<p2p::Connection> conn;

  explicit Pair(bool relayed) {
    std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
    p2p::DiscoverySettings discovery;
    if (relayed) discovery.relay_urls.push_back(relay().server->url());
    // The direct baseline sends network-sized packets, as the relayed path does: a peer on the
    // same machine would otherwise get the loopback interface's 64 KiB packets, and the ratio
    // would measure the packet size rather than the relay.
    p2p::TransportSettings transport = p2p::mesh_transport_settings();
    transport.loopback_packet_size = 0;
    // Named configurations: g++ 12 frees brace-initialised co_await temporaries twice.
    p2p::EndpointConfig server_config{key(relayed ? 11 : 1), alpns, transport, discovery};
    p2p::EndpointConfig client_config{key(relayed ? 12 : 2), alpns, transport, discovery};
    server = server_side.run(bind(std::move(server_config)));
    client = client_side.run(bind(std::move(client_config)));
    p2p::NodeAddress addr;
    addr.node_id = server->node_id();
    if (relayed) {
      server->testing_block_direct(true);
      client->testing_block_direct(true);
      if (!relay().runtime.run(relay().server->wait_for_client(server->node_id(), std::chrono::seconds(20))))
        throw std::runtime_error("the server endpoint did not reach the relay");
      addr.addrs.insert(p2p::RelayUrl{relay().server->url()});
    } else {
      addr.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, server->port()));
    }
    auto accepted = asio::co_spawn(server_side.io, accept_one(), asio::use_future);
    conn = client_side.run(dial(addr));
    if (!accepted.get()) throw std::runtime_error("accept failed");
    if (conn->path().relayed != relayed) throw std::runtime_error("the connection took the wrong path");
  }
  ~Pair() {
    conn.reset();
    client_side.run(close(*client));
    server_side.run(close(*server));
  }

  static asio::awaitable<std::optional<p2p::Endpoint>> bind(p2p::EndpointConfig config) {
    auto ep = co_await p2p::Endpoint::bind(std::move(config));
    if (!ep) throw std::runtime_error("bind failed");
    co_return std::optional<p2p::Endpoint>(std::move(*ep));
  }
  static asio::awaitable<bool> close(p2p::Endpoint& ep) {
    co_await ep.close();
    co_return true;
  }
  asio::awaitable<bool> accept_one() {
    auto accepted = co_await server->accept();
    if (!accepted) co_return false;
    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*accepted), kBulkFrames),
                   asio::detached);
    co_return true;
  }
  asio::awaitable<std::optional<p2p::Connection>> dial(p2p::NodeAddress addr) {
    auto dialled = co_await client->connect(std::move(addr), std::string(p2p::kMeshAlpn));
    if (!dialled) throw std::runtime_error("connect failed: " + dialled.error().message);
    co_return std::optional<p2p::Connection>(std::move(*dialled));
  }
  asio::awaitable<bool> exchanges(const base::Bytes& request, int count, std::vector<double>* samples) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto s = co_await conn->open_bi();
      if (!s) co_return false;
      const std::uint8_t op = 'E';
      co_await s->send.write_all(base::ByteView(&op, 1));
      co_await s->send.write_all(request);
      (void)s->send.finish();
      if (!co_await s->recv.read_exact(request.size())) co_return false;
      samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return true;
  }
  asio::awaitable<bool> bulk(std::vector<base::Bytes> frames) {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    const std::uint8_t op = 'S';
    co_await s->send.write_all(base::ByteView(&op, 1));
    for (auto& frame : frames) {
      if (!co_await s->send.write_all(std::move(frame))) co_return false;
    }
    (void)s->send.finish();
    co_return (co_await s->recv.read_exact(1)).has_value();
  }
};

Pair& pair(bool relayed) {
  if (relayed) {
    static Pair through_relay(true);
    return through_relay;
  }
  static Pair direct(false);
  return direct;
}

// One iteration's round trips (microseconds): its time is theirs, and they join the run's.
void add_batch(benchmark::State& state, const std::vector<double>& batch, std::vector<double>& samples) {
  double total = 0;
  for (double us : batch) total += us;
  state.SetIterationTime(total / 1e6);
  samples.insert(samples.end(), batch.begin(), batch.end());
}

// The run's percentiles, and its round trips for the summary after the run.
// The run's latencies; the summary takes each repetition's median from the reporter.
void report_samples(benchmark::State& state, const std::vector<double>& samples) {
  state.counters["p50_us"] = median(samples);
  state.counters["p90_us"] = percentile(samples, 0.9);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

void request_response(benchmark::State& state, bool relayed) {
  auto& p = pair(relayed);
  const auto request = make_frame(kSmallFrame);
  constexpr int kBatch = 64;
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<double> batch;
    if (!p.client_side.run(p.exchanges(request, kBatch, &batch))) state.SkipWithError("exchange failed");
    add_batch(state, batch, samples);
  }
  report_samples(state, samples);
}

// Samples the connection's sender every millisecond until `running` ends.
asio::awaitable<void> sample_flow(p2p::Connection& conn, std::shared_ptr<std::atomic<bool>> running,
                                  std::vector<p2p::Connection::FlowSample>* samples) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->load()) {
    samples->push_back(co_await conn.testing_flow());
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void bulk(benchmark::State& state, bool relayed) {
  auto& p = pair(relayed);
  const auto frame = make_frame(kBigFrame);
  auto sampling = std::make_shared<std::atomic<bool>>(relayed);
  std::vector<p2p::Connection::FlowSample> flow;
  auto sampled =
      relayed ? asio::co_spawn(p.client_side.io, sample_flow(*p.conn, sampling, &flow), asio::use_future)
              : std::future<void>();
  const auto queue_before = p.client->testing_relay_write_queue();
  const auto start = Clock::now();
  Clock::duration preparing{};
  for (auto _ : state) {
    // The frames are handed over to the stream; making them is no part of the transfer.
    state.PauseTiming();
    const auto made = Clock::now();
    std::vector<base::Bytes> frames(kBulkFrames, frame);
    preparing += Clock::now() - made;
    state.ResumeTiming();
    if (!p.client_side.run(p.bulk(std::move(frames)))) state.SkipWithError("bulk failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start - preparing).count();
  if (relayed) {
    sampling->store(false);
    sampled.get();
    g_summary.relay_flow.insert(g_summary.relay_flow.end(), flow.begin(), flow.end());
    const auto queue = p.client->testing_relay_write_queue();
    auto& sum = g_summary.relay_queue;
    sum.writes += queue.writes - queue_before.writes;
    sum.waiting_messages += queue.waiting_messages - queue_before.waiting_messages;
    sum.waiting_bytes += queue.waiting_bytes - queue_before.waiting_bytes;
    sum.most_waiting = std::max(sum.most_waiting, queue.most_waiting);
  }
  const double bytes = static_cast<double>(state.iterations() * kBulkFrames * frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["mib_s"] = bytes / seconds * kPerMiB;
}

// ---- the relay server alone ------------------------------------------------------

// A relay client without an endpoint: it proves its key and then sends and reads relay
// messages itself.
struct BareClient {
  ThreadedRuntime runtime{1};
  crypto::Ed25519KeyPair key_pair;
  std::shared_ptr<net::WsConnection> ws;

  explicit BareClient(std::uint8_t n) : key_pair(key(n)) {
    ws = runtime.run(connect(relay().server->url(), key_pair));
    if (!relay().runtime.run(
            relay().server->wait_for_client(key_pair.public_key(), std::chrono::seconds(20))))
      throw std::runtime_error("a bare client did not reach the relay");
  }
  ~BareClient() { ws->close(); }

  static asio::awaitable<std::shared_ptr<net::WsConnection>> connect(std::string url,
                                                                     crypto::Ed25519KeyPair k) {
    net::WsOptions options;
    options.max_message = p2p::relay::kMaxMessage;
    auto executor = co_await asio::this_coro::executor;
    auto ws = co_await net::WsConnection::connect(executor, std::move(url), options);
    if (!ws) throw std::runtime_error("relay connect failed: " + ws.error().message);
    auto challenge = co_await (*ws)->read();
    if (!challenge || challenge->size() != 1 + p2p::relay::kChallengeSize)
      throw std::runtime_error("no challenge from the relay");
    const auto auth = p2p::relay::auth_message(k, base::ByteView(*challenge).subspan(1));
    if (!co_await (*ws)->write(auth)) throw std::runtime_error("auth not sent");
    auto ready = co_await (*ws)->read();
    if (!ready || p2p::relay::frame_type(*ready) != p2p::relay::FrameType::Ready)
      throw std::runtime_error("the relay did not accept the key");
    co_return *ws;
  }
};

// A message of packets of `packet` bytes each, `count` of them, for `to`.
base::Bytes send_message(const p2p::NodeId& to, std::size_t packet, std::size_t count) {
  auto message = p2p::relay::packets_header(p2p::relay::FrameType::Send, to);
  const base::Bytes body(packet, 0x5a);
  for (std::size_t i = 0; i < count; ++i) p2p::relay::append_packet(message, body);
  return message;
}

struct BarePair {
  BareClient a{21};
  BareClient b{22};

  // B answers each message with one of its own to A.
  static asio::awaitable<bool> answer(std::shared_ptr<net::WsConnection> ws, base::Bytes reply, int count) {
    for (int i = 0; i < count; ++i) {
      if (!co_await ws->read()) co_return false;
      if (!co_await ws->write(reply)) co_return false;
    }
    co_return true;
  }
  static asio::awaitable<bool> ask(std::shared_ptr<net::WsConnection> ws, base::Bytes request, int count,
                                   std::vector<double>* samples) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!co_await ws->write(request)) co_return false;
      if (!co_await ws->read()) co_return false;
      samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return true;
  }
  // A sends `messages` messages; B reads them and says so every `kAckEvery`, and A keeps
  // at most `kWindow` unacknowledged on their way (the relay drops beyond its queue). The
  // relay may join messages that wait for the same client into one, so both sides count
  // packets: `per_message` in each of A's messages, one in each acknowledgement.
  static constexpr int kAckEvery = 16;
  static constexpr int kWindow = 64;
  static std::size_t packets_in(const base::Bytes& message) {
    auto parsed = p2p::relay::parse_packets(message);
    if (!parsed) return 0;
    std::size_t count = 0;
    base::ByteView rest = parsed->packets, packet;
    while (p2p::relay::next_packet(rest, packet)) ++count;
    return count;
  }
  static asio::awaitable<bool> sink(std::shared_ptr<net::WsConnection> ws, base::Bytes ack, int messages,
                                    std::size_t per_message) {
    std::size_t packets = 0;
    int received = 0;
    while (received < messages) {
      auto message = co_await ws->read();
      if (!message) co_return false;
      const int before = received;
      packets += packets_in(*message);
      received = static_cast<int>(packets / per_message);
      int acks = received / kAckEvery - before / kAckEvery;
      if (received >= messages && received % kAckEvery != 0) ++acks;
      for (int i = 0; i < acks; ++i) {
        if (!co_await ws->write(ack)) co_return false;
      }
    }
    co_return true;
  }
  static asio::awaitable<bool> source(std::shared_ptr<net::WsConnection> ws, base::Bytes message,
                                      int messages) {
    int acked = 0;
    const auto read_acks = [&]() -> asio::awaitable<bool> {
      auto got = co_await ws->read();
      if (!got) co_return false;
      acked = std::min(messages, acked + kAckEvery * static_cast<int>(packets_in(*got)));
      co_return true;
    };
    for (int sent = 0; sent < messages; ++sent) {
      while (sent - acked >= kWindow) {
        if (!co_await read_acks()) co_return false;
      }
      if (!co_await ws->write(message)) co_return false;
    }
    while (acked < messages) {
      if (!co_await read_acks()) co_return false;
    }
    co_return true;
  }
};

// A fresh pair for each run: the relay ends a connection that answers no ping for a while,
// and a bare client reads only while a run of its own goes on.
void BM_RelayForward1KiB(benchmark::State& state) {
  BarePair p;
  constexpr int kBatch = 64;
  const auto request = send_message(p.b.key_pair.public_key(), kSmallFrame, 1);
  const auto reply = send_message(p.a.key_pair.public_key(), kSmallFrame, 1);
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<double> batch;
    auto answered = asio::co_spawn(p.b.runtime.io, BarePair::answer(p.b.ws, reply, kBatch), asio::use_future);
    if (!p.a.runtime.run(BarePair::ask(p.a.ws, request, kBatch, &batch)) || !answered.get()) {
      state.SkipWithError("relay exchange failed");
      return;
    }
    add_batch(state, batch, samples);
  }
  report_samples(state, samples);
}

void BM_RelayForward32MiB(benchmark::State& state) {
  BarePair p;
  // 45 packets of 1452 bytes: what one batch of a connection's packets makes.
  constexpr std::size_t kPackets = 45;
  const auto message = send_message(p.b.key_pair.public_key(), 1452, kPackets);
  const auto ack = send_message(p.a.key_pair.public_key(), 1, 1);
  const int messages = static_cast<int>((kBulkFrames * kBigFrame) / message.size());
  const auto start = Clock::now();
  for (auto _ : state) {
    auto drained =
        asio::co_spawn(p.b.runtime.io, BarePair::sink(p.b.ws, ack, messages, kPackets), asio::use_future);
    if (!p.a.runtime.run(BarePair::source(p.a.ws, message, messages)) || !drained.get()) {
      state.SkipWithError("relay bulk failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double bytes =
      static_cast<double>(state.iterations()) * messages * static_cast<double>(message.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["mib_s"] = bytes / seconds * kPerMiB;
}

void BM_DirectRequestResponse1KiB(benchmark::State& state) { request_response(state, false); }
void BM_RelayRequestResponse1KiB(benchmark::State& state) { request_response(state, true); }
void BM_DirectBulk32MiB(benchmark::State& state) { bulk(state, false); }
void BM_RelayBulk32MiB(benchmark::State& state) { bulk(state, true); }

}  // namespace

// One iteration is 64 exchanges, each timed inside the runtime (manual time).
BENCHMARK(BM_DirectRequestResponse1KiB)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayRequestResponse1KiB)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_DirectBulk32MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_RelayBulk32MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_RelayForward1KiB)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayForward32MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);

int main(int argc, char** argv) {
  // Five repetitions of each, in random turns, unless the command line says otherwise.
  p2p_echo::RepeatedArgs repeated(argc, argv, 5);
  benchmark::Initialize(&repeated.count, repeated.args.data());
  std::printf("relay server threads: %d\n", relay_threads());
  // Every goal line below takes the median of its repetitions.
  p2p_echo::RepetitionsReporter reporter;
  reporter.collect("BM_DirectRequestResponse1KiB", "p50_us", &g_summary.direct_us);
  reporter.collect("BM_RelayRequestResponse1KiB", "p50_us", &g_summary.relay_us);
  reporter.collect("BM_RelayForward1KiB", "p50_us", &g_summary.forward_us);
  reporter.collect("BM_DirectBulk32MiB", "mib_s", &g_summary.direct_mib_s);
  reporter.collect("BM_RelayBulk32MiB", "mib_s", &g_summary.relay_mib_s);
  reporter.collect("BM_RelayForward32MiB", "mib_s", &g_summary.forward_mib_s);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  const double direct_us = median(g_summary.direct_us), relay_us = median(g_summary.relay_us);
  if (direct_us > 0 && relay_us > 0) {
    std::printf("median latency 1 KiB (median of repetitions): relay %.1f us, direct %.1f us, ratio %.2f\n",
                relay_us, direct_us, relay_us / direct_us);
  }
  const double direct_mib_s = median(g_summary.direct_mib_s), relay_mib_s = median(g_summary.relay_mib_s);
  if (direct_mib_s > 0 && relay_mib_s > 0) {
    std::printf("throughput 32 MiB (median of runs): relay %.0f MiB/s, direct %.0f MiB/s, ratio %.2f\n",
                relay_mib_s, direct_mib_s, relay_mib_s / direct_mib_s);
  }
  // The relay server's own share: its round trip (two forwards) against the relayed and
  // the direct QUIC round trips, its one-way throughput against the relayed QUIC one.
  const double forward_us = median(g_summary.forward_us);
  if (forward_us > 0 && relay_us > 0 && direct_us > 0) {
    std::printf(
        "relay server alone, 1 KiB there and back: %.1f us (%.2f of the relayed round trip, %.2f x direct); "
        "relayed round trip %.1f us = the relay alone + %.2f x a direct round trip "
        "(goal <= the relay alone + %.1f x direct: %s)\n",
        forward_us, forward_us / relay_us, forward_us / direct_us, relay_us,
        (relay_us - forward_us) / direct_us, kRelayedOverDirectGoal,
        met(relay_us <= forward_us + kRelayedOverDirectGoal * direct_us));
  }
  const double forward_mib_s = median(g_summary.forward_mib_s);
  if (forward_mib_s > 0 && relay_mib_s > 0) {
    std::printf(
        "relay server alone, 32 MiB one way: %.0f MiB/s (relayed QUIC reaches %.2f of it, goal >= 0.6: %s)\n",
        forward_mib_s, relay_mib_s / forward_mib_s, met(relay_mib_s / forward_mib_s >= 0.6));
  }
  const auto counts = relay().server->counts();
  std::printf("relay: %zu messages forwarded, %zu dropped at a full queue\n", counts.forwarded,
              counts.dropped_full);
  // What holds the relayed sender: its window full (bytes in flight at the congestion window),
  // the peer's connection window spent, or the relay client's writer behind.
  if (!g_summary.relay_flow.empty()) {
    double in_flight = 0, cwnd = 0, rtt = 0;
    std::size_t window_full = 0, credit_spent = 0;
    for (const auto& f : g_summary.relay_flow) {
      in_flight += static_cast<double>(f.bytes_in_flight);
      cwnd += static_cast<double>(f.cwnd);
      rtt += static_cast<double>(f.smoothed_rtt_us);
      if (f.cwnd > 0 && f.bytes_in_flight + 1500 >= f.cwnd) ++window_full;
      if (f.send_credit < 1500) ++credit_spent;
    }
    const double n = static_cast<double>(g_summary.relay_flow.size());
    std::printf(
        "relayed bulk's sender, %zu samples: %.0f KiB in flight of a %.0f KiB congestion window (%.2f), "
        "window full in %.0f%%, connection window spent in %.0f%%, smoothed round trip %.0f us\n",
        g_summary.relay_flow.size(), in_flight / n / 1024, cwnd / n / 1024, cwnd > 0 ? in_flight / cwnd : 0.0,
        100.0 * window_full / n, 100.0 * credit_spent / n, rtt / n);
  }
  const auto& queue = g_summary.relay_queue;
  if (queue.writes > 0) {
    const double w = static_cast<double>(queue.writes);
    std::printf(
        "relayed bulk's relay writes: %llu, waiting behind each: %.1f messages, %.0f KiB (most %llu "
        "messages)\n",
        static_cast<unsigned long long>(queue.writes), queue.waiting_messages / w,
        queue.waiting_bytes / w / 1024, static_cast<unsigned long long>(queue.most_waiting));
  }
  return 0;
}
