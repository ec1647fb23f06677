// The QUIC endpoint layer against TLS 1.3 over TCP on loopback: request/response
// latency with 1 KiB frames and bulk throughput of 64 MiB in 4 MiB frames (QUIC also
// with packets of a network path's size, beside the loopback interface's). Beside the
// round trips, plain UDP's over the same loopback: what neither transport can go below. The
// round trips in turns also run with every thread held to one processor, to four, and with
// each end on a processor of its own, where every message wakes a thread on the other one.
//
// Both sides speak the same little protocol: a stream (QUIC: one per exchange; TCP:
// the one connection) starts with an opcode byte. 'E': one frame follows and is
// echoed. 'S': frames follow until the sender stops, then one byte 'k' answers.
// A frame is a 4-byte big-endian length and the body.
#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aead_limit.hpp"
#include "base/runtime.hpp"
#include "crypto/ed25519.hpp"
#include "handoff_counts.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p_echo.hpp"

namespace {

using namespace p2p_echo;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallFrame = 1024;
constexpr std::size_t kBigFrame = 4u << 20;
constexpr std::size_t kBulkFrames = 16;  // 64 MiB
// Threads of each side's runtime (P2P_BENCH_THREADS; by default the application's).
const int kThreads = std::getenv("P2P_BENCH_THREADS") ? std::atoi(std::getenv("P2P_BENCH_THREADS"))
                                                      : static_cast<int>(base::Runtime::Options{}.io_threads);

// Results kept for the side-by-side summary after the run: every repetition's median latency
// and throughput. The two sides' repetitions take turns (random
// interleaving), so that a slower or faster spell of the machine falls on both.
struct Summary {
  std::vector<double> quic_us, tls_us;
  // The same round trips taken in turns, a batch of each at a time (see BM_RoundTripsInTurns).
  std::vector<double> turns_quic_us, turns_tls_us;
  // Plain UDP in the same turns: the loopback's own round trip, below both transports.
  std::vector<double> turns_udp_us;
  // The same turns with every thread of the process (both ends of each transport) held to one
  // processor, to four, and each end to a processor of its own: each repetition's medians, and
  // the processor time an exchange took (the whole process over that transport's batches).
  struct Pinned {
    std::vector<double> quic_us, tls_us, udp_us, quic_cpu_us, tls_cpu_us;
  } one_core, four_cores, ends_apart;
  std::vector<double> quic_mib_s, tls_mib_s;
  std::vector<double> quic_network_mib_s;  // QUIC with packets of a network path's size
  // The key-update case: the key updates its connection saw, the bytes it carried in all and
  // those after the first update.
  struct KeyUpdate {
    bool ran = false;
    std::uint32_t updates = 0;
    std::uint64_t carried = 0, past = 0;
  } key_update;
  // The QUIC round trips' hand-offs, both ends together, and how many exchanges they cover.
  handoff_counts::Counts quic_handoffs;
  std::uint64_t quic_exchanges = 0;
  // Processor time of the whole process (both ends run in it) over the round trips, and
  // how many exchanges it covers: what an exchange costs apart from waiting.
  struct Cpu {
    double user_us = 0, system_us = 0;
    std::uint64_t exchanges = 0;
  } quic_cpu, tls_cpu;
};
Summary g_summary;

struct CpuTime {
  double user_us, system_us;
};
CpuTime cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(u.ru_utime), us(u.ru_stime)};
}
void add_cpu(Summary::Cpu& into, const CpuTime& before, std::uint64_t exchanges) {
  const auto after = cpu_time();
  into.user_us += after.user_us - before.user_us;
  into.system_us += after.system_us - before.system_us;
  into.exchanges += exchanges;
}

// The two sides run on runtimes of their own, as they would in two processes, each
// with the application's number of threads.
struct QuicSetup {
  ThreadedRuntime server_side{kThreads};
  ThreadedRuntime client_side{kThreads};
  std::optional<p2p::Endpoint> server;
  std::optional<p2p::Endpoint> client;
  std::optional<p2p::Connection> conn;

  template <class T>
  T run(asio::awaitable<T> op) {
    return client_side.run(std::move(op));
  }

  explicit QuicSetup(const p2p::TransportSettings& transport) {
    // Named configurations: g++ 12 frees brace-initialised co_await temporaries twice.
    std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
    server_side.run(bind_server(p2p::EndpointConfig{key(1), alpns, transport, {}}));
    client_side.run(bind_client(p2p::EndpointConfig{key(2), alpns, transport, {}}));
    auto accepted = asio::co_spawn(server_side.io, accept_one(), asio::use_future);
    client_side.run(dial());
    if (!accepted.get()) throw std::runtime_error("accept failed");
  }
  ~QuicSetup() {
    conn.reset();
    client_side.run(close_client());
    server_side.run(close_server());
  }

  asio::awaitable<bool> bind_server(p2p::EndpointConfig config) {
    auto s = co_await p2p::Endpoint::bind(std::move(config));
    if (!s) throw std::runtime_error("bind failed");
    server.emplace(std::move(*s));
    co_return true;
  }
  asio::awaitable<bool> bind_client(p2p::EndpointConfig config) {
    auto c = co_await p2p::Endpoint::bind(std::move(config));
    if (!c) throw std::runtime_error("bind failed");
    client.emplace(std::move(*c));
    co_return true;
  }
  asio::awaitable<bool> accept_one() {
    auto accepted = co_await server->accept();
    if (!accepted) co_return false;
    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*accepted), kBulkFrames),
                   asio::detached);
    co_return true;
  }
  asio::awaitable<bool> dial() {
    p2p::NodeAddress addr;
    addr.node_id = server->node_id();
    addr.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, server->port()));
    auto dialled = co_await client->connect(addr, std::string(p2p::kMeshAlpn));
    if (!dialled) throw std::runtime_error("connect failed");
    conn.emplace(std::move(*dialled));
    co_return true;
  }
  asio::awaitable<bool> close_client() {
    co_await client->close();
    client.reset();
    co_return true;
  }
  asio::awaitable<bool> close_server() {
    co_await server->close();
    server.reset();
    co_return true;
  }

  asio::awaitable<bool> exchange(const base::Bytes& request) {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    const std::uint8_t op = 'E';
    co_await s->send.write_all(base::ByteView(&op, 1));
    co_await s->send.write_all(request);
    (void)s->send.finish();
    auto reply = co_await s->recv.read_exact(request.size());
    co_return reply.has_value();
  }

  // Exchanges made one after the other by a task of the runtime, as the application
  // makes them; the latency of each goes to `samples` (microseconds).
  asio::awaitable<bool> exchanges(const base::Bytes& request, int count, std::vector<double>* samples) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!co_await exchange(request)) co_return false;
      samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return true;
  }

  // The frames are handed over: the stream sends them from where they are.
  asio::awaitable<bool> bulk(std::vector<base::Bytes> frames) {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    const std::uint8_t op = 'S';
    co_await s->send.write_all(base::ByteView(&op, 1));
    for (auto& frame : frames) {
      if (!co_await s->send.write_all(std::move(frame))) co_return false;
    }
    (void)s->send.finish();
    auto ack = co_await s->recv.read_exact(1);
    co_return ack.has_value();
  }
};

QuicSetup& quic() {
  static QuicSetup setup(p2p::mesh_transport_settings());
  return setup;
}

// The same over loopback with packets of a network path's size (as path MTU discovery
// finds them, 1452 bytes at most): what a bulk transfer costs per packet between two
// machines, where the loopback interface's large packets are not to be had.
QuicSetup& quic_network_packets() {
  static QuicSetup setup([] {
    p2p::TransportSettings t = p2p::mesh_transport_settings();
    t.loopback_packet_size = 0;
    return t;
  }());
  return setup;
}

void BM_QuicRequestResponse1KiB(benchmark::State& state) {
  auto& q = quic();
  const auto request = make_frame(kSmallFrame);
  constexpr int kBatch = 64;
  std::vector<double> samples;
  const auto cpu_before = cpu_time();
  for (auto _ : state) {
    std::vector<double> batch;
    const auto before = handoff_counts::now();
    if (!q.run(q.exchanges(request, kBatch, &batch))) state.SkipWithError("exchange failed");
    const auto handoffs = handoff_counts::since(before);
    auto& sum = g_summary.quic_handoffs;
    sum.strand_enqueues += handoffs.strand_enqueues;
    sum.scheduler_posts += handoffs.scheduler_posts;
    sum.epoll_waits += handoffs.epoll_waits;
    sum.zero_timeout_waits += handoffs.zero_timeout_waits;
    g_summary.quic_exchanges += kBatch;
    double total = 0;
    for (double us : batch) total += us;
    state.SetIterationTime(total / 1e6);
    samples.insert(samples.end(), batch.begin(), batch.end());
  }
  add_cpu(g_summary.quic_cpu, cpu_before, samples.size());
  state.counters["p50_us"] = median(samples);
}

void quic_bulk(benchmark::State& state, QuicSetup& q) {
  const auto frame = make_frame(kBigFrame);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<base::Bytes> frames(kBulkFrames, frame);
    state.ResumeTiming();
    if (!q.run(q.bulk(std::move(frames)))) state.SkipWithError("bulk failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkFrames * frame.size()));
}

void BM_QuicBulk64MiB(benchmark::State& state) { quic_bulk(state, quic()); }

void BM_QuicNetworkPacketsBulk64MiB(benchmark::State& state) { quic_bulk(state, quic_network_packets()); }

// The QUIC library updates a connection's keys by itself once they have sealed as many packets as
// their cipher may (2^23 for AES-GCM: about 11 GiB in packets of a network path's size). The
// key-update case carries bulk on a connection of its own until that has happened, and then this
// many bytes more, however fast the machine is: the update in the middle of a transfer, with
// packets of the old key still waiting to leave, and the transfer going on after it.
constexpr std::uint64_t kPastKeyUpdate = 2ull << 30;
// A connection whose keys are still not updated here ends the case as failed.
constexpr std::uint64_t kKeyUpdateBound = 64ull << 30;

void BM_QuicNetworkPacketsKeyUpdate(benchmark::State& state) {
  constexpr std::uint64_t kPerBulk = std::uint64_t{kBulkFrames} * kBigFrame;
  const auto frame = make_frame(kBigFrame);
  for (auto _ : state) {
    state.PauseTiming();
    QuicSetup q([] {
      p2p::TransportSettings t = p2p::mesh_transport_settings();
      t.loopback_packet_size = 0;
      return t;
    }());
    state.ResumeTiming();
    std::uint64_t carried = 0;
    std::optional<std::uint64_t> updated_at;  // bytes carried when the first update was seen
    while (!updated_at || carried - *updated_at < kPastKeyUpdate) {
      if (carried >= kKeyUpdateBound) {
        state.SkipWithError("no key update within the bound");
        break;
      }
      if (!q.run(q.bulk(std::vector<base::Bytes>(kBulkFrames, frame)))) {
        state.SkipWithError("bulk failed after a key update");
        break;
      }
      carried += kPerBulk;
      // One key set is made ahead once the handshake is confirmed; each later one follows an update.
      if (!updated_at && q.conn->testing_key_sets_made() >= 2) updated_at = carried;
    }
    state.PauseTiming();
    const std::uint32_t sets = q.conn->testing_key_sets_made();
    g_summary.key_update =
        Summary::KeyUpdate{true, sets > 0 ? sets - 1 : 0, carried, updated_at ? carried - *updated_at : 0};
    state.SetBytesProcessed(static_cast<std::int64_t>(carried));
    state.counters["key_updates"] = g_summary.key_update.updates;
    state.counters["GiB_carried"] = static_cast<double>(carried) / double(1ull << 30);
    state.counters["GiB_past_update"] = static_cast<double>(g_summary.key_update.past) / double(1ull << 30);
    state.ResumeTiming();
  }
}

// ---- TLS 1.3 over TCP -----------------------------------------------------------

struct TlsKey {
  gnutls_certificate_credentials_t cred = nullptr;
  explicit TlsKey(const crypto::Ed25519KeyPair& k) {
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_privkey_t priv;
    gnutls_pubkey_t pub;
    gnutls_privkey_init(&priv);
    gnutls_pubkey_init(&pub);
    const auto seed = k.seed().view();
    gnutls_datum_t x{const_cast<unsigned char*>(k.public_key().data()), 32};
    gnutls_datum_t d{const_cast<unsigned char*>(seed.data()), 32};
    gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &d);
    gnutls_pubkey_import_privkey(pub, priv, 0, 0);
    gnutls_pcert_st pcert;
    gnutls_pcert_import_rawpk(&pcert, pub, 0);
    gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  }
  ~TlsKey() { gnutls_certificate_free_credentials(cred); }
};

gnutls_session_t tls_session(bool server, const TlsKey& key, int fd) {
  gnutls_session_t s;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK",
                             nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, key.cred);
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) throw std::runtime_error(std::string("TLS handshake: ") + gnutls_strerror(rv));
  return s;
}

bool tls_read(gnutls_session_t s, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const auto r = gnutls_record_recv(s, out, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool tls_write(gnutls_session_t s, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto w = gnutls_record_send(s, data, n);
    if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct TlsSetup {
  TlsKey server_key{key(1)};
  TlsKey client_key{key(2)};
  int listener = -1;
  int client_fd = -1;
  gnutls_session_t client = nullptr;
  std::thread server_thread;

  TlsSetup() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    server_thread = std::thread([this] { serve_tls(); });
    client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    client = tls_session(false, client_key, client_fd);
  }
  ~TlsSetup() {
    gnutls_bye(client, GNUTLS_SHUT_WR);
    ::shutdown(client_fd, SHUT_WR);
    server_thread.join();
    gnutls_deinit(client);
    ::close(client_fd);
    ::close(listener);
  }

  std::atomic<pid_t> server_tid{0};

  void serve_tls() {
    server_tid = ::gettid();
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_session_t s = tls_session(true, server_key, fd);
    std::vector<std::uint8_t> body(kBigFrame);
    std::uint8_t op;
    std::uint8_t head[4];
    while (tls_read(s, &op, 1)) {
      const std::size_t frames = op == 'E' ? 1 : kBulkFrames;
      for (std::size_t i = 0; i < frames; ++i) {
        if (!tls_read(s, head, 4)) break;
        const std::size_t n = frame_length(head);
        if (!tls_read(s, body.data(), n)) break;
        if (op == 'E') {
          tls_write(s, head, 4);
          tls_write(s, body.data(), n);
        }
      }
      if (op == 'S') {
        const std::uint8_t ack = 'k';
        tls_write(s, &ack, 1);
      }
    }
    gnutls_deinit(s);
    ::close(fd);
  }

  bool exchange(const base::Bytes& request, base::Bytes& reply) {
    const std::uint8_t op = 'E';
    return tls_write(client, &op, 1) && tls_write(client, request.data(), request.size()) &&
           tls_read(client, reply.data(), reply.size());
  }

  bool bulk(const base::Bytes& frame) {
    const std::uint8_t op = 'S';
    if (!tls_write(client, &op, 1)) return false;
    for (std::size_t i = 0; i < kBulkFrames; ++i) {
      if (!tls_write(client, frame.data(), frame.size())) return false;
    }
    std::uint8_t ack;
    return tls_read(client, &ack, 1);
  }
};

TlsSetup& tls() {
  static TlsSetup setup;
  return setup;
}

void BM_TlsTcpRequestResponse1KiB(benchmark::State& state) {
  auto& t = tls();
  const auto request = make_frame(kSmallFrame);
  base::Bytes reply(request.size());
  std::vector<double> samples;
  const auto cpu_before = cpu_time();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!t.exchange(request, reply)) state.SkipWithError("exchange failed");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  add_cpu(g_summary.tls_cpu, cpu_before, samples.size());
  state.counters["p50_us"] = median(samples);
}

// One datagram each way over loopback, no transport and no encryption, answered by a thread
// blocked in recv as the TLS server is: the part of a round trip that neither transport can
// take off (system calls, the loopback path, waking the other thread).
struct UdpFloor {
  int server_fd = -1;
  int client_fd = -1;
  std::thread server_thread;
  std::atomic<pid_t> server_tid{0};

  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }
  static void connect_to(int fd, int peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  }

  UdpFloor() : server_fd(bound_socket()), client_fd(bound_socket()) {
    connect_to(server_fd, client_fd);
    connect_to(client_fd, server_fd);
    // A lost datagram fails the exchange instead of waiting for ever.
    const timeval limit{1, 0};
    ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    server_thread = std::thread([this] {
      server_tid = ::gettid();
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        const auto n = ::recv(server_fd, buf.data(), buf.size(), 0);
        if (n <= 1) break;  // the one-byte datagram of the destructor, or an error
        ::send(server_fd, buf.data(), static_cast<std::size_t>(n), 0);
      }
    });
  }
  ~UdpFloor() {
    const std::uint8_t stop = 0;
    ::send(client_fd, &stop, 1, 0);
    server_thread.join();
    ::close(client_fd);
    ::close(server_fd);
  }

  bool exchange(const base::Bytes& request, base::Bytes& reply) {
    if (::send(client_fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return false;
    return ::recv(client_fd, reply.data(), reply.size(), 0) == static_cast<ssize_t>(reply.size());
  }
};

UdpFloor& udp_floor() {
  static UdpFloor floor;
  return floor;
}

// The two round trips in turns within one run, a batch of 64 of each at a time: the
// machine's speed drifts over a second or two (the figures of separate runs move by a fifth
// from one repetition to the next), and within a few milliseconds both see the same machine.
// Processor time of the whole process, in microseconds.
double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The samples of the round trips in turns, and the process's processor time over each
// transport's exchanges.
struct TurnsSamples {
  std::vector<double> quic_us, tls_us, udp_us;
  double quic_cpu = 0, tls_cpu = 0;
  static constexpr int kBatch = 64;

  // One turn of each per iteration; only QUIC's and TLS's exchanges count in the iteration's time.
  void take(benchmark::State& state) {
    auto& q = quic();
    auto& t = tls();
    auto& u = udp_floor();
    const auto request = make_frame(kSmallFrame);
    base::Bytes reply(request.size());
    for (auto _ : state) {
      std::vector<double> batch;
      const double quic_start = process_cpu_us();
      if (!q.run(q.exchanges(request, kBatch, &batch))) state.SkipWithError("exchange failed");
      quic_cpu += process_cpu_us() - quic_start;
      double total = 0;
      for (double us : batch) total += us;
      quic_us.insert(quic_us.end(), batch.begin(), batch.end());
      const double tls_start = process_cpu_us();
      for (int i = 0; i < kBatch; ++i) {
        const auto start = Clock::now();
        if (!t.exchange(request, reply)) state.SkipWithError("exchange failed");
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        tls_us.push_back(us);
        total += us;
      }
      tls_cpu += process_cpu_us() - tls_start;
      // Not counted in the iteration's time: the floor is printed beside, not compared.
      for (int i = 0; i < kBatch; ++i) {
        const auto start = Clock::now();
        if (!u.exchange(request, reply)) state.SkipWithError("udp exchange failed");
        udp_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      state.SetIterationTime(total / 1e6);
    }
  }
};

// The two round trips in turns within one run, a batch of 64 of each at a time: the
// machine's speed drifts over a second or two (the figures of separate runs move by a fifth
// from one repetition to the next), and within a few milliseconds both see the same machine.
void BM_RoundTripsInTurns1KiB(benchmark::State& state) {
  TurnsSamples samples;
  samples.take(state);
  state.counters["quic_p50_us"] = median(samples.quic_us);
  state.counters["tls_p50_us"] = median(samples.tls_us);
  state.counters["udp_p50_us"] = median(samples.udp_us);
}

// ---- the round trips with the threads held to a few processors ---------------------

// The processors the process could run on when it started, in order.
const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) out.push_back(c);
      }
    }
    return out;
  }();
  return cpus;
}

cpu_set_t cpu_set_of(std::size_t first, std::size_t count) {
  const auto& cpus = allowed_cpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = first; i < std::min(first + count, cpus.size()); ++i) CPU_SET(cpus[i], &set);
  return set;
}

// Every thread of the process, the runtimes' of both ends and the TLS and UDP servers' among
// them, may run only on the first `count` processors the process could run on (all of them
// when `count` is 0), until the next call; how many that is. Two passes: a thread started by
// one that the first pass had not reached yet inherits the old set.
int hold_threads_to(std::size_t count) {
  const std::size_t n = count == 0 ? allowed_cpus().size() : std::min(count, allowed_cpus().size());
  const cpu_set_t set = cpu_set_of(0, n);
  for (int pass = 0; pass < 2; ++pass) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = std::atoi(entry.path().filename().c_str());
      if (tid > 0) ::sched_setaffinity(tid, sizeof set, &set);
    }
  }
  return static_cast<int>(n);
}

void hold_to(const std::vector<pid_t>& tids, const cpu_set_t& set) {
  for (const pid_t tid : tids) ::sched_setaffinity(tid, sizeof set, &set);
}

// Where BM_RoundTripsInTurnsPinned1KiB holds the threads: all on the first `cores` processors,
// or (cores 0) the asking end's (the benchmark's thread, the QUIC client's runtime) on the first
// and the answering end's (the QUIC server's runtime, the TLS and UDP servers) on the second, so
// that every message wakes a thread on the other processor.
constexpr std::size_t kEndsApart = 0;

// BM_RoundTripsInTurns1KiB with the threads held to a few processors. While one transport's
// batch runs, the other's threads wait in a system call: the process's processor time over a
// batch is that transport's, both ends together (for QUIC both runtimes' threads).
void BM_RoundTripsInTurnsPinned1KiB(benchmark::State& state, std::size_t cores) {
  auto& q = quic();
  auto& t = tls();
  auto& u = udp_floor();
  while (u.server_tid.load() == 0) std::this_thread::yield();
  int held = 0;
  if (cores == kEndsApart) {
    if (allowed_cpus().size() < 2) {
      state.SkipWithError("fewer than two processors");
      return;
    }
    std::vector<pid_t> asking = q.client_side.thread_ids(), answering = q.server_side.thread_ids();
    asking.push_back(::gettid());
    answering.push_back(t.server_tid.load());
    answering.push_back(u.server_tid.load());
    hold_to(asking, cpu_set_of(0, 1));
    hold_to(answering, cpu_set_of(1, 1));
    held = 2;
  } else {
    held = hold_threads_to(cores);
  }
  TurnsSamples samples;
  samples.take(state);
  hold_threads_to(0);
  const double exchanges = static_cast<double>(state.iterations()) * TurnsSamples::kBatch;
  state.counters["cores"] = held;
  state.counters["quic_p50_us"] = median(samples.quic_us);
  state.counters["tls_p50_us"] = median(samples.tls_us);
  state.counters["udp_p50_us"] = median(samples.udp_us);
  state.counters["quic_cpu_us"] = exchanges > 0 ? samples.quic_cpu / exchanges : 0;
  state.counters["tls_cpu_us"] = exchanges > 0 ? samples.tls_cpu / exchanges : 0;
}

void BM_TlsTcpBulk64MiB(benchmark::State& state) {
  auto& t = tls();
  const auto frame = make_frame(kBigFrame);
  for (auto _ : state) {
    if (!t.bulk(frame)) state.SkipWithError("bulk failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkFrames * frame.size()));
}

}  // namespace

BENCHMARK(BM_TlsTcpRequestResponse1KiB)->UseRealTime()->MinTime(1.0);
// One iteration is 64 exchanges, each timed inside the runtime (manual time).
BENCHMARK(BM_QuicRequestResponse1KiB)->UseManualTime()->MinTime(1.0);
// One iteration is 64 exchanges of each, timed one by one (manual time).
BENCHMARK(BM_RoundTripsInTurns1KiB)->UseManualTime()->MinTime(2.0);
// The same with every thread held to one processor, and to four.
BENCHMARK_CAPTURE(BM_RoundTripsInTurnsPinned1KiB, one_core, 1)->UseManualTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RoundTripsInTurnsPinned1KiB, four_cores, 4)->UseManualTime()->MinTime(2.0);
// And with each end on a processor of its own: every wake-up crosses to the other one.
BENCHMARK_CAPTURE(BM_RoundTripsInTurnsPinned1KiB, ends_apart, kEndsApart)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_TlsTcpBulk64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_QuicBulk64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_QuicNetworkPacketsBulk64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
// One run, whatever repetitions the command line asks for: it carries a count of bytes, not a time.
BENCHMARK(BM_QuicNetworkPacketsKeyUpdate)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(1);

int main(int argc, char** argv) {
  // Five repetitions of each, in random turns, unless the command line says otherwise.
  p2p_echo::RepeatedArgs repeated(argc, argv, 5);
  benchmark::Initialize(&repeated.count, repeated.args.data());
  // The cipher's bound is measured before and after the rest, and the better figure kept.
  double aead_mib_s = aes_gcm_limit_mib_s();
  // Every goal line below takes the median of its repetitions.
  p2p_echo::RepetitionsReporter reporter;
  reporter.collect("BM_QuicRequestResponse1KiB", "p50_us", &g_summary.quic_us);
  reporter.collect("BM_TlsTcpRequestResponse1KiB", "p50_us", &g_summary.tls_us);
  reporter.collect("BM_RoundTripsInTurns1KiB", "quic_p50_us", &g_summary.turns_quic_us);
  reporter.collect("BM_RoundTripsInTurns1KiB", "tls_p50_us", &g_summary.turns_tls_us);
  reporter.collect("BM_RoundTripsInTurns1KiB", "udp_p50_us", &g_summary.turns_udp_us);
  for (auto [name, into] : {std::pair{"BM_RoundTripsInTurnsPinned1KiB/one_core", &g_summary.one_core},
                            std::pair{"BM_RoundTripsInTurnsPinned1KiB/four_cores", &g_summary.four_cores},
                            std::pair{"BM_RoundTripsInTurnsPinned1KiB/ends_apart", &g_summary.ends_apart}}) {
    reporter.collect(name, "quic_p50_us", &into->quic_us);
    reporter.collect(name, "tls_p50_us", &into->tls_us);
    reporter.collect(name, "udp_p50_us", &into->udp_us);
    reporter.collect(name, "quic_cpu_us", &into->quic_cpu_us);
    reporter.collect(name, "tls_cpu_us", &into->tls_cpu_us);
  }
  reporter.collect("BM_QuicBulk", "bytes_per_second", &g_summary.quic_mib_s, p2p_echo::kPerMiB);
  reporter.collect("BM_QuicNetworkPacketsBulk", "bytes_per_second", &g_summary.quic_network_mib_s,
                   p2p_echo::kPerMiB);
  reporter.collect("BM_TlsTcpBulk", "bytes_per_second", &g_summary.tls_mib_s, p2p_echo::kPerMiB);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  aead_mib_s = std::max(aead_mib_s, aes_gcm_limit_mib_s());
  std::printf("one core's AES-256-GCM at %zu-byte packets: %.0f MiB/s\n", kNetworkPacket, aead_mib_s);
  const auto of_aead = [&](double mib_s) { return aead_mib_s > 0 ? mib_s / aead_mib_s : 0.0; };
  const double quic_us = median(g_summary.quic_us), tls_us = median(g_summary.tls_us);
  if (tls_us > 0 && quic_us > 0) {
    std::printf(
        "median latency 1 KiB, separate runs: quic %.1f us, tls/tcp %.1f us, ratio %.2f (goal <= 1.1: %s)\n",
        quic_us, tls_us, quic_us / tls_us, quic_us / tls_us <= 1.1 ? "met" : "NOT met");
  }
  const double turns_quic = median(g_summary.turns_quic_us), turns_tls = median(g_summary.turns_tls_us);
  if (turns_quic > 0 && turns_tls > 0) {
    std::printf(
        "median latency 1 KiB, in turns of 64: quic %.1f us, tls/tcp %.1f us, ratio %.2f (goal <= 1.1: %s)\n",
        turns_quic, turns_tls, turns_quic / turns_tls, turns_quic / turns_tls <= 1.1 ? "met" : "NOT met");
    const double floor = median(g_summary.turns_udp_us);
    if (floor > 0) {
      std::printf(
          "plain UDP round trip 1 KiB in the same turns (no transport, no encryption): %.1f us; "
          "above it: quic %.1f us, tls/tcp %.1f us\n",
          floor, turns_quic - floor, turns_tls - floor);
    }
  }
  // The pinned turns side by side.
  const auto pinned_line = [](const char* what, const Summary::Pinned& p) {
    const double q = median(p.quic_us), t = median(p.tls_us), u = median(p.udp_us);
    if (q <= 0 || t <= 0) return;
    std::printf(
        "in turns of 64, %s: quic %.1f us, tls/tcp %.1f us, ratio %.2f; udp %.1f us (above it: quic %.1f, "
        "tls/tcp %.1f); processor time per exchange (both ends): quic %.1f us, tls/tcp %.1f us\n",
        what, q, t, q / t, u, q - u, t - u, median(p.quic_cpu_us), median(p.tls_cpu_us));
  };
  pinned_line("every thread on one core", g_summary.one_core);
  const std::size_t four = std::min<std::size_t>(4, allowed_cpus().size());
  const std::string four_what =
      four == 4 ? "every thread on four cores"
                : "every thread on " + std::to_string(four) + " cores (all the process may use)";
  pinned_line(four_what.c_str(), g_summary.four_cores);
  pinned_line("each end on a core of its own", g_summary.ends_apart);
  {
    const double q = median(g_summary.four_cores.quic_us), t = median(g_summary.four_cores.tls_us);
    if (q > 0 && t > 0) {
      std::printf("four-core quic/tls ratio %.2f (goal <= 1.1: %s)\n", q / t,
                  q / t <= 1.1 ? "met" : "NOT met");
    }
  }
  if (g_summary.quic_exchanges > 0) {
    const auto& h = g_summary.quic_handoffs;
    const double n = static_cast<double>(g_summary.quic_exchanges);
    std::printf(
        "hand-offs per 1 KiB exchange (both ends): strand enqueues %.2f, scheduler posts %.2f, "
        "epoll_wait %.2f (%.2f with a zero timeout)\n",
        h.strand_enqueues / n, h.scheduler_posts / n, h.epoll_waits / n, h.zero_timeout_waits / n);
  }
  const auto per_exchange = [](const Summary::Cpu& c, double Summary::Cpu::*part) {
    return c.exchanges > 0 ? c.*part / static_cast<double>(c.exchanges) : 0.0;
  };
  if (g_summary.quic_cpu.exchanges > 0 && g_summary.tls_cpu.exchanges > 0) {
    std::printf(
        "processor time per 1 KiB exchange (both ends, user + system): quic %.1f + %.1f us, "
        "tls/tcp %.1f + %.1f us\n",
        per_exchange(g_summary.quic_cpu, &Summary::Cpu::user_us),
        per_exchange(g_summary.quic_cpu, &Summary::Cpu::system_us),
        per_exchange(g_summary.tls_cpu, &Summary::Cpu::user_us),
        per_exchange(g_summary.tls_cpu, &Summary::Cpu::system_us));
  }
  const double quic_mib_s = median(g_summary.quic_mib_s), tls_mib_s = median(g_summary.tls_mib_s);
  if (tls_mib_s > 0 && quic_mib_s > 0) {
    std::printf(
        "throughput 64 MiB (median of repetitions): quic %.0f MiB/s, tls/tcp %.0f MiB/s, ratio %.2f (goal >= "
        "0.8: %s), %.2f of one core's AES-GCM\n",
        quic_mib_s, tls_mib_s, quic_mib_s / tls_mib_s, quic_mib_s / tls_mib_s >= 0.8 ? "met" : "NOT met",
        of_aead(quic_mib_s));
  }
  const double network_mib_s = median(g_summary.quic_network_mib_s);
  if (tls_mib_s > 0 && network_mib_s > 0) {
    std::printf(
        "throughput 64 MiB with network-sized packets (the per-packet cost between machines): "
        "quic %.0f MiB/s, tls/tcp %.0f MiB/s, ratio %.2f (goal >= 0.8: %s), %.2f of one core's AES-GCM (goal "
        ">= 0.3 when the ratio is not met: %s)\n",
        network_mib_s, tls_mib_s, network_mib_s / tls_mib_s,
        network_mib_s / tls_mib_s >= 0.8 ? "met" : "NOT met", of_aead(network_mib_s),
        of_aead(network_mib_s) >= 0.3 ? "met" : "NOT met");
  }
  if (const auto& k = g_summary.key_update; k.ran) {
    constexpr double kGiB = double(1ull << 30);
    std::printf(
        "key update with network-sized packets: %u key update(s) seen, %.2f GiB carried, %.2f GiB of them "
        "after the first update (goal: at least one update and %.0f GiB after it: %s)\n",
        k.updates, static_cast<double>(k.carried) / kGiB, static_cast<double>(k.past) / kGiB,
        static_cast<double>(kPastKeyUpdate) / kGiB,
        k.updates >= 1 && k.past >= kPastKeyUpdate ? "met" : "NOT met");
  }
  return 0;
}
