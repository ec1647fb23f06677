#include "p2p/internal/relay_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/background.hpp"
#include "base/log.hpp"
#include "crypto/random.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace p2p::internal {

namespace relay_client_detail {

namespace asio = boost::asio;
constexpr base::Logger kLog{"quorvel_app_lib::relay"};
// Written messages' buffers kept for the next ones.
constexpr std::size_t kSpareBuffers = 8;
// Batch buffers kept: about what the writer has in hand while the connection writes more.
constexpr std::size_t kSpareBatches = 16;
// Copied packets share buffers of at least this size.
constexpr std::size_t kCopyBuffer = 16 * 1024;
// Batches from this size on (a few packets) are queued in the buffer they were written into.
constexpr std::size_t kHandOverBatch = 4 * 1024;

// The message's parts in order: the header, then each packet after its length.
void gather_parts(const base::Bytes& header, const base::Bytes& lengths, const auto& pieces,
                  std::vector<base::ByteView>& parts) {
  parts.clear();
  parts.emplace_back(header);
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    for (std::size_t off = 0; off < piece.len; off += piece.segment) {
      parts.emplace_back(lengths.data() + at, relay::kPacketLengthSize);
      at += relay::kPacketLengthSize;
      parts.emplace_back(piece.buffer.data() + off, std::min(piece.segment, piece.len - off));
    }
  }
}

// A connection attempt's failure that is the relay's answer (a refused TCP connection, a
// failed TLS handshake, a declined upgrade), rather than a wait that ran out.
bool is_refusal(const base::Error& error) {
  if (error.kind == base::ErrorKind::Timeout || error.kind == base::ErrorKind::Cancelled) return false;
  const std::string_view text = error.message;
  if (text.starts_with("websocket connect:")) return text.find("refused") != std::string_view::npos;
  return text.starts_with("websocket TLS handshake:") || text.starts_with("websocket upgrade:");
}

// "host:port" of the relay's URL, or the URL itself when it does not read.
std::string relay_host(const std::string& url) {
  auto parsed = net::parse_url(url);
  if (!parsed || parsed->host().empty()) return url;
  return parsed->host();
}

}  // namespace relay_client_detail

// One thread running one io_context until the client has stopped and what it started has
// ended. The thread holds the worker, so that whatever runs last may let go of the client.
// The thread is joined by whoever stopped the client: on the strand's runtime (which counts
// it as work until then), or on the thread that stopped it and waits.
struct RelayClient::Worker {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::cancellation_signal cancel;  // ends the connection's coroutine
  std::mutex done_mutex;                    // guards the members below
  std::thread thread;                       // until joined
  // Where the thread's end is joined, once stopped, and the runtime's list that holds the
  // worker until then; empty when the one that stopped the client joins it itself.
  boost::asio::any_io_executor reaper;
  Joins* joins = nullptr;
  bool done = false;  // the thread has been joined
  std::vector<std::move_only_function<void()>> on_done;
  std::once_flag joined;

  ~Worker() {
    // Every stop joins the thread, here or on a runtime: this is a net under that. On the
    // thread itself (its last owner) it can only be let go.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Not on the thread: waits for its end, then resumes those waiting for it. A second call
  // returns once the first has done so.
  void join() {
    std::call_once(joined, [this] {
      std::thread ending;
      {
        std::lock_guard lock(done_mutex);
        ending = std::move(thread);
      }
      if (ending.joinable()) ending.join();
      std::vector<std::move_only_function<void()>> waiting;
      {
        std::lock_guard lock(done_mutex);
        done = true;
        waiting.swap(on_done);
      }
      for (auto& f : waiting) f();
    });
  }
};

// The stopped clients' threads that a runtime is to join. A runtime destroyed before it has
// joined them all (stopped, or its queued turns dropped unrun) joins the rest as it shuts
// down: no thread posts to a runtime that has gone, or outlives it.
struct RelayClient::Joins : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  explicit Joins(boost::asio::execution_context& context) : service(context) {}

  std::mutex mutex;   // guards the members below
  bool down = false;  // shut down: the runtime runs nothing more
  std::vector<std::shared_ptr<Worker>> pending;

  // On the runtime, once the thread has ended.
  void joined(const std::shared_ptr<Worker>& worker) {
    worker->join();
    std::lock_guard lock(mutex);
    std::erase(pending, worker);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Worker>> left;
    {
      std::lock_guard lock(mutex);
      down = true;
      left.swap(pending);
    }
    for (auto& worker : left) {
      {
        // Its copy of the runtime's executor goes before the runtime does.
        std::lock_guard lock(worker->done_mutex);
        worker->reaper = {};
      }
      worker->join();
    }
  }
};

RelayClient::RelayClient(boost::asio::any_io_executor strand, std::string url, crypto::Ed25519KeyPair key,
                         OnMessage on_message)
    : strand_(std::move(strand)),
      url_(std::move(url)),
      key_(std::move(key)),
      on_message_(std::move(on_message)),
      worker_(std::make_shared<Worker>()),
      io_(worker_->io.get_executor()),
      retry_(io_),
      guard_(io_) {}

RelayClient::~RelayClient() = default;

void RelayClient::start() {
  namespace asio = boost::asio;
  using namespace relay_client_detail;
  base::spawn_detached(io_, "relay connection", run(shared_from_this()), worker_->cancel.slot());
  std::lock_guard lock(worker_->done_mutex);
  worker_->thread = base::start_thread("relay client", [worker = worker_] {
    // A handler that throws ends only itself (logged); the thread serves on.
    while (!base::run_job("relay client task", [&worker] { worker->io.run(); })) {
    }
    // The rest is up to the one that stopped the client: here only the way to it is known.
    asio::any_io_executor reaper;
    Joins* joins = nullptr;
    {
      std::lock_guard lock(worker->done_mutex);
      reaper = std::move(worker->reaper);
      joins = worker->joins;
    }
    if (reaper) {
      std::lock_guard lock(joins->mutex);
      // Once the runtime shuts down, it joins this thread as it does so.
      if (!joins->down)
        base::start_job(reaper, "relay thread join", [worker, reaper, joins] { joins->joined(worker); });
    }
  });
}

void RelayClient::stop() {
  // The runtime that the strand runs on joins the thread once it has ended, and counts it as
  // work until then: it cannot finish (and its process tear down what the thread still uses,
  // its TLS library's state) while the thread lives. A runtime destroyed first joins it as it
  // shuts down.
  stop_with(true);
}

void RelayClient::stop_and_join() { stop_with(false); }

void RelayClient::stop_with(bool join_on_strand) {
  // The client lets go of the strand's executor here. The thread's end holds a copy that
  // counts as work, let go of on the strand once the thread has been joined there.
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(strand_mutex_);
    if (stopped_.exchange(true)) return;
    strand = std::move(strand_);
  }
  bool join_here = true;
  if (join_on_strand && strand) {
    auto& joins =
        boost::asio::use_service<Joins>(boost::asio::query(strand, boost::asio::execution::context));
    std::scoped_lock lock(joins.mutex, worker_->done_mutex);
    // A client never started has no thread to wait for.
    if (!joins.down && worker_->thread.joinable()) {
      worker_->reaper = boost::asio::prefer(strand, boost::asio::execution::outstanding_work.tracked);
      worker_->joins = &joins;
      joins.pending.push_back(worker_);
      join_here = false;
    }
  }
  ready_ = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
    queued_bytes_ = 0;
  }
  base::start_job(io_, "relay stop", [self = shared_from_this()] {
    if (self->ws_) self->ws_->close();
    self->wake_.notify_all();
    self->handled_.notify_all();
    self->retry_.cancel();
    self->guard_.cancel();
    self->worker_->cancel.emit(boost::asio::cancellation_type::terminal);
    self->worker_->work.reset();
  });
  if (join_here) worker_->join();
}

boost::asio::awaitable<void> RelayClient::stopped() {
  namespace asio = boost::asio;
  auto worker = worker_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [worker](auto handler) {
        // The resumption is handed over from where the thread was joined, maybe another
        // runtime than the waiter's, and maybe after the waiter has run on: its copy of the
        // waiter's executor counts as work, so that the waiter's runtime outlives it.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // completion: the waiter resumed.
        auto resume = [executor, h = std::move(handler)]() mutable { asio::post(executor, std::move(h)); };
        std::unique_lock lock(worker->done_mutex);
        if (worker->done) {
          lock.unlock();
          resume();
          return;
        }
        worker->on_done.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
}

std::optional<base::Error> RelayClient::refusal() const {
  std::lock_guard lock(refusal_mutex_);
  return refusal_;
}

void RelayClient::retry_now() {
  if (stopped_) return;
  // Weak: what is posted once the thread has ended is never run, and must not keep the client.
  base::start_job(io_, "relay retry now", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retry_.cancel();
  });
}

void RelayClient::wake_writer() {
  if (!writer_waits_) return;
  writer_waits_ = false;
  // Weak: what is posted once the thread has ended is never run, and must not keep the client.
  base::start_job(io_, "relay writer wake", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.notify_all();
  });
}

void RelayClient::send_packets(const NodeId& to, base::ByteView data, std::size_t segment) {
  if (stopped_ || data.empty()) return;
  // No packet is longer than its two length bytes can say.
  segment = std::clamp<std::size_t>(segment, 1, std::min(data.size(), relay::kMaxPacket));
  const std::size_t encoded =
      data.size() + relay::kPacketLengthSize * ((data.size() + segment - 1) / segment);
  std::lock_guard lock(queue_mutex_);
  Outgoing* message = message_for(to, encoded, encoded);
  if (message == nullptr) return;
  // Joins the last copied piece while it has room, so that small batches share a buffer.
  Piece* piece = message->pieces.empty() ? nullptr : &message->pieces.back();
  if (piece == nullptr || piece->batch || piece->segment != segment || piece->len % segment != 0 ||
      piece->buffer.capacity() - piece->len < data.size()) {
    piece = &message->pieces.emplace_back();
    piece->buffer = take_buffer(std::max<std::size_t>(data.size(), relay_client_detail::kCopyBuffer));
    piece->segment = segment;
  }
  piece->buffer.insert(piece->buffer.end(), data.begin(), data.end());
  piece->len += data.size();
  add_lengths(*message, data.size(), segment);
  wake_writer();
}

void RelayClient::send_batch(const NodeId& to, base::Bytes& buffer, std::size_t len, std::size_t segment) {
  using namespace relay_client_detail;
  // A few packets are cheaper to copy than to hold a whole batch buffer in the queue.
  if (len < kHandOverBatch || stopped_) {
    send_packets(to, base::ByteView(buffer.data(), len), segment);
    return;
  }
  segment = std::clamp<std::size_t>(segment, 1, std::min(len, relay::kMaxPacket));
  const std::size_t encoded = len + relay::kPacketLengthSize * ((len + segment - 1) / segment);
  // The buffer counts whole against the queue's bound: that bounds memory, not bytes.
  std::lock_guard lock(queue_mutex_);
  Outgoing* message = message_for(to, encoded, std::max(encoded, buffer.size()));
  if (message == nullptr) return;
  base::Bytes replacement;
  if (!spare_batch_.empty() && spare_batch_.back().size() == buffer.size()) {
    replacement = std::move(spare_batch_.back());
    spare_batch_.pop_back();
  } else {
    replacement.resize(buffer.size());
  }
  auto& piece = message->pieces.emplace_back();
  piece.buffer = std::exchange(buffer, std::move(replacement));
  piece.len = len;
  piece.segment = segment;
  piece.batch = true;
  add_lengths(*message, len, segment);
  wake_writer();
}

RelayClient::Outgoing* RelayClient::message_for(const NodeId& to, std::size_t encoded, std::size_t held) {
  if (queued_bytes_ + relay::kPacketsHeaderSize + held > kRelayQueueBytes) return nullptr;
  Outgoing* message = nullptr;
  if (!queue_.empty()) {
    auto& last = queue_.back();
    if (last.size + encoded <= relay::kMaxMessage &&
        std::memcmp(last.header.data() + 1, to.data(), kNodeIdSize) == 0)
      message = &last;
  }
  if (message == nullptr) {
    if (queue_.size() >= kRelayQueueMessages) return nullptr;
    if (spare_messages_.empty()) {
      queue_.emplace_back();
    } else {
      queue_.push_back(std::move(spare_messages_.back()));
      spare_messages_.pop_back();
    }
    message = &queue_.back();
    relay::append_packets_header(message->header, relay::FrameType::Send, to);
    message->size = message->held = message->header.size();
    queued_bytes_ += message->held;
  }
  message->size += encoded;
  message->held += held;
  queued_bytes_ += held;
  return message;
}

void RelayClient::add_lengths(Outgoing& message, std::size_t len, std::size_t segment) {
  for (std::size_t off = 0; off < len; off += segment) {
    const std::size_t n = std::min(segment, len - off);
    message.lengths.push_back(static_cast<std::uint8_t>(n >> 8));
    message.lengths.push_back(static_cast<std::uint8_t>(n));
  }
}

base::Bytes RelayClient::take_buffer(std::size_t size) {
  if (spare_.empty() || spare_.back().capacity() < size) {
    base::Bytes fresh;
    fresh.reserve(size);
    return fresh;
  }
  base::Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void RelayClient::recycle(Outgoing message) {
  using namespace relay_client_detail;
  for (auto& piece : message.pieces) {
    if (piece.batch) {
      if (spare_batch_.size() < kSpareBatches) spare_batch_.push_back(std::move(piece.buffer));
    } else if (spare_.size() < kSpareBuffers) {
      piece.buffer.clear();
      spare_.push_back(std::move(piece.buffer));
    }
  }
  message.pieces.clear();
  message.header.clear();
  message.lengths.clear();
  message.size = message.held = 0;
  if (spare_messages_.size() < kSpareBuffers) spare_messages_.push_back(std::move(message));
}

boost::asio::awaitable<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  using namespace relay_client_detail;
  auto delay = kRelayRetryFirst;
  while (!stopped_) {
    net::WsOptions options;
    options.connect_timeout = kRelayConnectTimeout;
    options.idle_timeout = kRelayIdleTimeout;
    options.max_message = relay::kMaxMessage;
    auto ws = co_await net::WsConnection::connect(io_, url_, options);
    if (stopped_) {
      if (ws) (*ws)->close();
      break;
    }
    if (ws) {
      {
        std::lock_guard lock(refusal_mutex_);
        refusal_.reset();
      }
      ws_ = *ws;
      const auto started = std::chrono::steady_clock::now();
      co_await session(*ws);
      ws_.reset();
      ready_ = false;
      (*ws)->close();
      // A connection that lasted a while starts the pauses afresh.
      if (std::chrono::steady_clock::now() - started > kRelayConnectTimeout) delay = kRelayRetryFirst;
    } else {
      kLog.info("relay " + url_ + ": " + ws.error().message);
      const bool refused = is_refusal(ws.error());
      {
        std::lock_guard lock(refusal_mutex_);
        if (refused) {
          refusals_.fetch_add(1);
          refusal_ = base::Error(base::ErrorKind::Io,
                                 "relay server unreachable: " + relay_host(url_) + ": " + ws.error().message);
        } else {
          refusal_.reset();
        }
      }
      if (refused) {
        // As for the messages handed over: nothing is posted to the strand once stopped, when
        // its runtime may be going.
        std::lock_guard lock(strand_mutex_);
        if (!stopped_ && on_refused_) on_refused_();
      }
    }
    if (stopped_) break;
    retry_.expires_after(delay);
    boost::system::error_code ec;
    co_await retry_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    delay = std::min(delay * 2, kRelayRetryMax);
  }
  (void)self;
}

boost::asio::awaitable<void> RelayClient::session(std::shared_ptr<net::WsConnection> ws) {
  using namespace relay_client_detail;
  // The relay has this long to challenge and accept the key.
  guard_.expires_after(kRelayConnectTimeout);
  guard_.async_wait([ws, weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->ready_) ws->close();
  });
  auto challenge = co_await ws->read();
  if (!challenge || relay::frame_type(*challenge) != relay::FrameType::Challenge ||
      challenge->size() != 1 + relay::kChallengeSize) {
    kLog.info("relay " + url_ + ": no challenge");
    co_return;
  }
  const auto auth = relay::auth_message(key_, base::ByteView(*challenge).subspan(1));
  if (auto st = co_await ws->write(auth); !st) co_return;
  auto ready = co_await ws->read();
  if (!ready || relay::frame_type(*ready) != relay::FrameType::Ready) {
    kLog.info("relay " + url_ + ": the key was not accepted");
    co_return;
  }
  guard_.cancel();
  ready_ = true;
  kLog.debug("relay " + url_ + ": connected");
  base::spawn_detached(io_, "relay write loop", write_loop(shared_from_this(), ws));
  for (;;) {
    // A few messages wait for the strand at most: the rest wait in the connection.
    while (handed_over_.load() >= kRelayMessagesHandedOver && !stopped_) co_await handled_.wait();
    if (stopped_) break;
    auto message = co_await ws->read();
    if (!message || stopped_) break;
    auto parsed = relay::parse_packets(*message);
    if (!parsed || parsed->type == relay::FrameType::Send) continue;
    std::lock_guard lock(strand_mutex_);
    if (stopped_) break;
    handed_over_.fetch_add(1);
    base::start_job(
        strand_, "relay hand-over",
        [self = shared_from_this(), m = std::move(*message)]() mutable { self->hand_over(std::move(m)); });
  }
  ready_ = false;
  wake_.notify_all();  // the writer sees the end
}

void RelayClient::hand_over(base::Bytes message) {
  if (!stopped_) {
    if (auto parsed = relay::parse_packets(message)) on_message_(*parsed);
  }
  // The reader waits for this once kRelayMessagesHandedOver are on their way.
  if (handed_over_.fetch_sub(1) == kRelayMessagesHandedOver)
    base::start_job(io_, "relay reader wake", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->handled_.notify_all();
    });
}

boost::asio::awaitable<void> RelayClient::write_loop(std::shared_ptr<RelayClient> self,
                                                     std::shared_ptr<net::WsConnection> ws) {
  using namespace relay_client_detail;
  std::vector<base::ByteView> parts;
  while (!stopped_ && ws_ == ws) {
    Outgoing out;
    {
      std::unique_lock lock(queue_mutex_);
      if (queue_.empty()) {
        writer_waits_ = true;
        lock.unlock();
        co_await wake_.wait();
        continue;
      }
      // Packets to one node that were queued one after the other are already one message;
      // what is queued while it is written waits its turn right behind it.
      out = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= out.held;
      if (write_counts_) {
        auto& counts = *write_counts_;
        counts.writes.fetch_add(1, std::memory_order_relaxed);
        counts.waiting_messages.fetch_add(queue_.size(), std::memory_order_relaxed);
        counts.waiting_bytes.fetch_add(queued_bytes_, std::memory_order_relaxed);
        if (queue_.size() > counts.most_waiting.load(std::memory_order_relaxed))
          counts.most_waiting.store(queue_.size(), std::memory_order_relaxed);
      }
    }
    gather_parts(out.header, out.lengths, out.pieces, parts);
    if (auto st = co_await ws->write_gather(parts); !st) {
      ws->close();
      break;
    }
    std::lock_guard lock(queue_mutex_);
    recycle(std::move(out));
  }
  (void)self;
}

}  // namespace p2p::internal
