/*
 * Relays packets between clients that have proven a node id. accept_loop() gives each connection a
 * strand and a serve() coroutine, which runs the challenge, enters the client in the shared map,
 * then reads packets and hands them to the destination's strand, where deliver() queues them and
 * write_queue() sends them. The map, the counts and the stopped flag sit under one mutex, while a
 * client's queue belongs to its strand. The coroutines hold State rather than FakeRelayServer,
 * whose destructor calls stop().
 */
#include "fakes/fake_relay_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "crypto/random.hpp"
#include "fakes/fake_https_server.hpp"
#include "net/websocket.hpp"
#include "p2p/relay_protocol.hpp"

namespace fakes {

namespace fake_relay_detail {

namespace asio = boost::asio;
constexpr auto kAuthLimit = std::chrono::seconds(10);

// One client connection. Everything but `strand` is used on that strand only: its socket,
// its queue, its timer. Other connections hand it messages on the strand.
struct Client {
  explicit Client(const asio::any_io_executor& own) : strand(own), guard(own) {}
  const asio::any_io_executor strand;
  std::shared_ptr<net::WsConnection> ws;
  p2p::NodeId id{};
  std::deque<base::Bytes> queue;
  asio::steady_timer guard;
  bool authed = false;
  bool writing = false;  // a writer drains the queue
  bool closed = false;

  void end() {
    // Set before the close, so the writer's loop ends at its next check and enqueue() starts no
    // new writer; what still waits in the queue is not sent.
    closed = true;
    ws->close();
  }
};

// Ends `c` on its own strand, from anywhere.
void end_on_strand(const std::shared_ptr<Client>& c) {
  asio::dispatch(c->strand, [c] { c->end(); });
}

// Writes what waits in the queue, then ends until more comes.
asio::awaitable<void> write_queue(std::shared_ptr<Client> c) {
  while (!c->closed && !c->queue.empty()) {
    base::Bytes message = std::move(c->queue.front());
    c->queue.pop_front();
    // Packets from one sender that wait one after the other go as one message.
    constexpr std::size_t kHeader = p2p::relay::kPacketsHeaderSize;
    // Equal headers mean the same type and sender. With a header of h bytes, messages of h+100 and
    // h+50 become one of h+150, as long as that stays within kMaxMessage.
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
  // Nothing suspends between leaving the loop and this line, so on the strand no message can join
  // in between and count on a writer that is about to end.
  c->writing = false;
}

// On `c`'s strand: the message joins the queue, and a writer starts unless one runs.
void enqueue(const std::shared_ptr<Client>& c, base::Bytes message) {
  c->queue.push_back(std::move(message));
  if (c->writing || c->closed) return;
  // Set before the writer is spawned: messages that arrive before it runs, or during a write, only
  // join the queue, so two writers do not use the socket at once.
  c->writing = true;
  asio::co_spawn(c->strand, write_queue(c), asio::detached);
}

}  // namespace fake_relay_detail

namespace asio = boost::asio;

struct FakeRelayServer::State {
  explicit State(asio::any_io_executor given) : executor(given), listener_strand(asio::make_strand(given)) {}

  // Each connection runs on a strand of its own over `executor`; the listener on one too.
  const asio::any_io_executor executor;
  const asio::any_io_executor listener_strand;
  std::shared_ptr<net::WsListener> listener;  // used on listener_strand
  Options options;
  std::filesystem::path ca_file;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards stopped, clients and counts
  bool stopped = false;
  std::map<p2p::NodeId, std::shared_ptr<fake_relay_detail::Client>> clients;
  Counts counts;

  template <class F>
  void count(F f) {
    std::lock_guard lock(mutex);
    f(counts);
  }
  std::shared_ptr<fake_relay_detail::Client> find(const p2p::NodeId& id) {
    std::lock_guard lock(mutex);
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }
  // Takes every client out of the map and ends each on its strand; `stop` keeps new ones
  // out from then on. False when stopping a server that was stopped already.
  bool end_clients(bool stop) {
    std::map<p2p::NodeId, std::shared_ptr<fake_relay_detail::Client>> gone;
    {
      std::lock_guard lock(mutex);
      // A second stop ends here, which is how FakeRelayServer::stop() closes the listener only
      // once.
      if (stop && stopped) return false;
      stopped = stopped || stop;
      gone.swap(clients);
    }
    // Done outside the lock, because dispatch may run a strand's handlers on this thread and
    // serve() locks the same mutex.
    for (auto& [id, c] : gone) fake_relay_detail::end_on_strand(c);
    return true;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<net::WsConnection> ws);
  // On `to`'s strand.
  void deliver(const std::shared_ptr<fake_relay_detail::Client>& to, base::Bytes message) {
    // Counts waiting messages only; one being written has left the queue already. `forwarded`
    // below counts what was queued, not what reached the client.
    if (to->queue.size() >= options.queue_messages) {
      count([](Counts& n) { ++n.dropped_full; });
      return;
    }
    fake_relay_detail::enqueue(to, std::move(message));
    count([](Counts& n) { ++n.forwarded; });
  }
};

asio::awaitable<void> FakeRelayServer::State::accept_loop(std::shared_ptr<State> self) {
  for (;;) {
    auto ws = co_await self->listener->accept();
    if (!ws) break;
    bool stopped = false;
    {
      std::lock_guard lock(self->mutex);
      stopped = self->stopped;
    }
    if (stopped) {
      (*ws)->close();
      break;
    }
    asio::co_spawn(asio::make_strand(self->executor), serve(self, *ws), asio::detached);
  }
}

asio::awaitable<void> FakeRelayServer::State::serve(std::shared_ptr<State> self,
                                                    std::shared_ptr<net::WsConnection> ws) {
  using fake_relay_detail::Client;
  auto c = std::make_shared<Client>(co_await asio::this_coro::executor);
  c->ws = ws;
  base::Bytes challenge(p2p::relay::kChallengeSize);
  crypto::random_fill(challenge);
  // A client that does not prove its key in time is let go.
  c->guard.expires_after(fake_relay_detail::kAuthLimit);
  // The closure keeps `c` alive until the timer completes. `authed` covers a timer that expired
  // just before cancel(), whose handler still comes without an error.
  c->guard.async_wait([c](const boost::system::error_code& ec) {
    if (!ec && !c->authed) c->ws->close();
  });
  if (!co_await ws->write(p2p::relay::challenge_message(challenge))) {
    c->guard.cancel();
    co_return;
  }
  auto auth = co_await ws->read();
  // Starts as a failure, so a failed read and a rejected proof are both counted as refused.
  base::Result<p2p::NodeId> id = base::fail("no auth");
  if (auth) id = p2p::relay::check_auth(*auth, challenge);
  c->guard.cancel();
  if (!id) {
    self->count([](Counts& n) { ++n.refused; });
    ws->close();
    co_return;
  }
  c->authed = true;
  c->id = *id;
  std::shared_ptr<Client> old;
  bool stopped = false;
  {
    std::lock_guard lock(self->mutex);
    // Read under the same lock as the insertion: a client that proves its key while stop() runs is
    // either in the map that end_clients() empties or sees `stopped` and closes.
    stopped = self->stopped;
    if (!stopped) {
      old = std::exchange(self->clients[*id], c);
      ++self->counts.authenticated;
    }
  }
  if (stopped) {
    ws->close();
    co_return;
  }
  if (old) fake_relay_detail::end_on_strand(old);
  // No suspension lies between entering the map and this call, and packets from other clients are
  // delivered on this strand, so the ready message is the first in the queue.
  fake_relay_detail::enqueue(c, p2p::relay::ready_message());
  for (;;) {
    auto message = co_await ws->read();
    if (!message || c->closed) break;
    auto parsed = p2p::relay::parse_packets(*message);
    // A message that does not parse, or is not of type Send, is ignored and the connection goes
    // on.
    if (!parsed || parsed->type != p2p::relay::FrameType::Send) continue;
    auto dest = self->find(parsed->id);
    if (!dest) {
      self->count([](Counts& n) { ++n.dropped_unknown; });
      // The sender is told only if its own queue has room; the drop is counted either way.
      if (c->queue.size() < self->options.queue_messages)
        fake_relay_detail::enqueue(c, p2p::relay::peer_gone_message(parsed->id));
      continue;
    }
    // The same packets, now from the sender, on the receiver's own strand: at once on this
    // thread when that strand is idle.
    base::Bytes out = std::move(*message);
    // The id written here is the one this connection proved, so the receiver learns the sender
    // from the relay and not from anything the sender claims.
    p2p::relay::set_packets_header(out, p2p::relay::FrameType::Recv, c->id);
    if (dest == c) {
      self->deliver(c, std::move(out));
    } else {
      asio::dispatch(dest->strand,
                     [self, dest, out = std::move(out)]() mutable { self->deliver(dest, std::move(out)); });
    }
  }
  c->end();
  std::lock_guard lock(self->mutex);
  // The comparison matters when a newer connection has taken over this id: the older one, ending
  // later, must not remove its successor's entry.
  if (auto it = self->clients.find(c->id); it != self->clients.end() && it->second == c)
    self->clients.erase(it);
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
  // Bound before start() returns, so url() can give the port at once. A failure to bind throws.
  auto listener = net::WsListener::listen(state->listener_strand, "127.0.0.1", 0, tls);
  if (!listener) throw std::runtime_error("fake relay server: " + listener.error().message);
  state->listener = *listener;
  state->port = state->listener->port();
  asio::co_spawn(state->listener_strand, State::accept_loop(state), asio::detached);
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
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

// Polls the map every 20 ms and looks before it tests the deadline, so a limit of 0 still gets one
// look. With 50 ms the looks come at about 0, 20, 40 and 60 ms, and the last one returns false.
boost::asio::awaitable<bool> FakeRelayServer::wait_for_client(p2p::NodeId id,
                                                              std::chrono::milliseconds limit) {
  auto state = state_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (state->find(id)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void FakeRelayServer::drop_clients() { state_->end_clients(false); }

void FakeRelayServer::stop() {
  auto state = state_;
  // `state_` is null in an object that start() did not make. The close then goes through the
  // listener's strand, the only place the listener is used once accepting has begun.
  if (!state || !state->end_clients(true)) return;
  asio::dispatch(state->listener_strand, [state] { state->listener->close(); });
}

}  // namespace fakes
