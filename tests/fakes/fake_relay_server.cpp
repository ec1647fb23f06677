#include "fakes/fake_relay_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "crypto/random.hpp"
#include "fakes/fake_https_server.hpp"
#include "net/websocket.hpp"
#include "p2p/relay_protocol.hpp"

namespace fakes {

namespace fake_relay_detail {

namespace asio = boost::asio;
constexpr auto kAuthLimit = std::chrono::seconds(10);

struct Client {
  explicit Client(const asio::any_io_executor& strand) : wake(strand), guard(strand) {}
  std::shared_ptr<net::WsConnection> ws;
  p2p::NodeId id{};
  std::deque<base::Bytes> queue;
  asio::steady_timer wake;
  asio::steady_timer guard;
  bool authed = false;
  bool closed = false;
};

}  // namespace fake_relay_detail

namespace asio = boost::asio;

struct FakeRelayServer::State : std::enable_shared_from_this<FakeRelayServer::State> {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  boost::asio::any_io_executor strand;
  std::shared_ptr<net::WsListener> listener;
  Options options;
  std::filesystem::path ca_file;
  std::uint16_t port = 0;
  bool stopped = false;
  // On the strand.
  std::map<p2p::NodeId, std::shared_ptr<fake_relay_detail::Client>> clients;
  // Read from any thread.
  mutable std::mutex counts_mutex;  // guards counts
  Counts counts;

  template <class F>
  void count(F f) {
    std::lock_guard lock(counts_mutex);
    f(counts);
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<net::WsConnection> ws);
  asio::awaitable<void> write_loop(std::shared_ptr<State> self, std::shared_ptr<fake_relay_detail::Client> c);
  void enqueue(fake_relay_detail::Client& c, base::Bytes message) {
    c.queue.push_back(std::move(message));
    c.wake.cancel();
  }
};

asio::awaitable<void> FakeRelayServer::State::accept_loop(std::shared_ptr<State> self) {
  while (!stopped) {
    auto ws = co_await listener->accept();
    if (!ws) break;
    asio::co_spawn(strand, serve(self, *ws), asio::detached);
  }
}

asio::awaitable<void> FakeRelayServer::State::serve(std::shared_ptr<State> self,
                                                    std::shared_ptr<net::WsConnection> ws) {
  using fake_relay_detail::Client;
  auto c = std::make_shared<Client>(strand);
  c->ws = ws;
  base::Bytes challenge(p2p::relay::kChallengeSize);
  crypto::random_fill(challenge);
  // A client that does not prove its key in time is let go.
  c->guard.expires_after(fake_relay_detail::kAuthLimit);
  c->guard.async_wait([c](const boost::system::error_code& ec) {
    if (!ec && !c->authed) c->ws->close();
  });
  if (!co_await ws->write(p2p::relay::challenge_message(challenge))) {
    c->guard.cancel();
    co_return;
  }
  auto auth = co_await ws->read();
  base::Result<p2p::NodeId> id = base::fail("no auth");
  if (auth) id = p2p::relay::check_auth(*auth, challenge);
  if (!id) {
    c->guard.cancel();
    count([](Counts& n) { ++n.refused; });
    ws->close();
    co_return;
  }
  c->guard.cancel();
  c->authed = true;
  c->id = *id;
  if (auto old = clients.find(*id); old != clients.end()) {
    old->second->closed = true;
    old->second->ws->close();
    old->second->wake.cancel();
  }
  clients[*id] = c;
  count([](Counts& n) { ++n.authenticated; });
  enqueue(*c, p2p::relay::ready_message());
  asio::co_spawn(strand, write_loop(self, c), asio::detached);
  for (;;) {
    auto message = co_await ws->read();
    if (!message || c->closed) break;
    auto parsed = p2p::relay::parse_packets(*message);
    if (!parsed || parsed->type != p2p::relay::FrameType::Send) continue;
    auto dest = clients.find(parsed->id);
    if (dest == clients.end()) {
      count([](Counts& n) { ++n.dropped_unknown; });
      if (c->queue.size() < options.queue_messages) enqueue(*c, p2p::relay::peer_gone_message(parsed->id));
      continue;
    }
    if (dest->second->queue.size() >= options.queue_messages) {
      count([](Counts& n) { ++n.dropped_full; });
      continue;
    }
    // The same packets, now from the sender.
    base::Bytes out = std::move(*message);
    out[0] = static_cast<std::uint8_t>(p2p::relay::FrameType::Recv);
    std::memcpy(out.data() + 1, c->id.data(), p2p::kNodeIdSize);
    enqueue(*dest->second, std::move(out));
    count([](Counts& n) { ++n.forwarded; });
  }
  c->closed = true;
  c->wake.cancel();
  if (auto it = clients.find(c->id); it != clients.end() && it->second == c) clients.erase(it);
  ws->close();
}

asio::awaitable<void> FakeRelayServer::State::write_loop(std::shared_ptr<State> self,
                                                         std::shared_ptr<fake_relay_detail::Client> c) {
  while (!c->closed) {
    if (c->queue.empty()) {
      c->wake.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    base::Bytes message = std::move(c->queue.front());
    c->queue.pop_front();
    // Packets from one sender that wait one after the other go as one message.
    constexpr std::size_t kHeader = 1 + p2p::kNodeIdSize;
    while (!c->queue.empty() && message.size() > kHeader && c->queue.front().size() > kHeader &&
           message[0] == static_cast<std::uint8_t>(p2p::relay::FrameType::Recv) &&
           message.size() + c->queue.front().size() - kHeader <= p2p::relay::kMaxMessage &&
           std::memcmp(message.data(), c->queue.front().data(), kHeader) == 0) {
      const auto& next = c->queue.front();
      message.insert(message.end(), next.begin() + kHeader, next.end());
      c->queue.pop_front();
    }
    if (!co_await c->ws->write(message)) {
      c->ws->close();
      break;
    }
  }
  (void)self;
}

std::shared_ptr<FakeRelayServer> FakeRelayServer::start(boost::asio::any_io_executor executor,
                                                        const std::filesystem::path& dir, Options options) {
  auto state = std::make_shared<State>(executor);
  state->options = options;
  std::optional<net::WsListener::Tls> tls;
  if (options.tls) {
    const TestCertificate certificate = make_test_certificate(dir, "DNS:localhost,IP:127.0.0.1");
    state->ca_file = certificate.ca_file;
    tls = net::WsListener::Tls{certificate.cert_pem, certificate.key_pem};
  }
  auto listener = net::WsListener::listen(state->strand, "127.0.0.1", 0, tls);
  if (!listener) throw std::runtime_error("fake relay server: " + listener.error().message);
  state->listener = *listener;
  state->port = state->listener->port();
  asio::co_spawn(state->strand, state->accept_loop(state), asio::detached);
  auto server = std::make_shared<FakeRelayServer>();
  server->state_ = state;
  return server;
}

FakeRelayServer::~FakeRelayServer() { stop(); }

std::string FakeRelayServer::url() const {
  return std::string(state_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port) + "/relay";
}

const std::filesystem::path& FakeRelayServer::ca_file() const { return state_->ca_file; }

FakeRelayServer::Counts FakeRelayServer::counts() const {
  std::lock_guard lock(state_->counts_mutex);
  return state_->counts;
}

namespace fake_relay_detail {

// On the server's strand, where its map of clients lives.
asio::awaitable<bool> wait_on_strand(std::shared_ptr<FakeRelayServer::State> state, p2p::NodeId id,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(state->strand);
  for (;;) {
    if (state->clients.contains(id)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace fake_relay_detail

boost::asio::awaitable<bool> FakeRelayServer::wait_for_client(p2p::NodeId id,
                                                              std::chrono::milliseconds limit) {
  co_return co_await asio::co_spawn(state_->strand, fake_relay_detail::wait_on_strand(state_, id, limit),
                                    asio::use_awaitable);
}

void FakeRelayServer::drop_clients() {
  auto state = state_;
  asio::dispatch(state->strand, [state] {
    for (auto& [id, c] : state->clients) {
      c->closed = true;
      c->ws->close();
      c->wake.cancel();
    }
    state->clients.clear();
  });
}

void FakeRelayServer::stop() {
  auto state = state_;
  if (!state) return;
  asio::dispatch(state->strand, [state] {
    if (state->stopped) return;
    state->stopped = true;
    state->listener->close();
    for (auto& [id, c] : state->clients) {
      c->closed = true;
      c->ws->close();
      c->wake.cancel();
    }
    state->clients.clear();
  });
}

}  // namespace fakes
