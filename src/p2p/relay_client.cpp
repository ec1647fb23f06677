#include "p2p/internal/relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "crypto/random.hpp"
#include "net/websocket.hpp"

namespace p2p::internal {

namespace relay_client_detail {

namespace asio = boost::asio;
constexpr base::Logger kLog{"quorvel_app_lib::relay"};
// Written messages' buffers kept for the next ones.
constexpr std::size_t kSpareBuffers = 4;

}  // namespace relay_client_detail

RelayClient::RelayClient(boost::asio::any_io_executor strand, std::string url, crypto::Ed25519KeyPair key,
                         OnMessage on_message)
    : strand_(std::move(strand)),
      url_(std::move(url)),
      key_(std::move(key)),
      on_message_(std::move(on_message)),
      wake_(strand_),
      retry_(strand_),
      guard_(strand_) {}

RelayClient::~RelayClient() = default;

void RelayClient::start() {
  namespace asio = boost::asio;
  asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
}

void RelayClient::stop() {
  if (stopped_) return;
  stopped_ = true;
  ready_ = false;
  queue_.clear();
  queued_bytes_ = 0;
  if (ws_) ws_->close();
  wake_.cancel();
  retry_.cancel();
  guard_.cancel();
}

void RelayClient::send_packets(const NodeId& to, base::ByteView data, std::size_t segment) {
  using namespace relay_client_detail;
  if (stopped_ || data.empty()) return;
  segment = std::clamp<std::size_t>(segment, 1, data.size());
  const std::size_t encoded = data.size() + relay::kPacketLengthSize * ((data.size() + segment - 1) / segment);
  if (queued_bytes_ + relay::kPacketsHeaderSize + encoded > kRelayQueueBytes) return;
  base::Bytes* message = nullptr;
  if (!queue_.empty()) {
    auto& last = queue_.back();
    if (last.size() + encoded <= relay::kMaxMessage &&
        std::memcmp(last.data() + 1, to.data(), kNodeIdSize) == 0)
      message = &last;
  }
  if (message == nullptr) {
    if (queue_.size() >= kRelayQueueMessages) return;
    queue_.push_back(take_buffer(relay::kPacketsHeaderSize + encoded));
    message = &queue_.back();
    relay::append_packets_header(*message, relay::FrameType::Send, to);
    queued_bytes_ += relay::kPacketsHeaderSize;
  }
  const std::size_t before = message->size();
  for (std::size_t off = 0; off < data.size(); off += segment)
    relay::append_packet(*message, data.subspan(off, std::min(segment, data.size() - off)));
  queued_bytes_ += message->size() - before;
  if (writer_waiting_) wake_.cancel();
}

base::Bytes RelayClient::take_buffer(std::size_t size) {
  if (spare_.empty()) {
    base::Bytes fresh;
    fresh.reserve(size);
    return fresh;
  }
  base::Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void RelayClient::recycle(base::Bytes buffer) {
  using namespace relay_client_detail;
  buffer.clear();
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

boost::asio::awaitable<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  using namespace relay_client_detail;
  auto delay = kRelayRetryFirst;
  while (!stopped_) {
    net::WsOptions options;
    options.connect_timeout = kRelayConnectTimeout;
    options.idle_timeout = kRelayIdleTimeout;
    options.max_message = relay::kMaxMessage;
    auto ws = co_await net::WsConnection::connect(strand_, url_, options);
    if (stopped_) {
      if (ws) (*ws)->close();
      break;
    }
    if (ws) {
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
  boost::asio::co_spawn(strand_, write_loop(shared_from_this(), ws), boost::asio::detached);
  for (;;) {
    auto message = co_await ws->read();
    if (!message || stopped_) break;
    auto parsed = relay::parse_packets(*message);
    if (!parsed || parsed->type == relay::FrameType::Send) continue;
    on_message_(*parsed);
  }
  ready_ = false;
  wake_.cancel();  // the writer sees the end
}

boost::asio::awaitable<void> RelayClient::write_loop(std::shared_ptr<RelayClient> self,
                                                     std::shared_ptr<net::WsConnection> ws) {
  using namespace relay_client_detail;
  while (!stopped_ && ws_ == ws) {
    if (queue_.empty()) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      writer_waiting_ = true;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      writer_waiting_ = false;
      continue;
    }
    // Packets to one node that were queued one after the other are already one message.
    base::Bytes out = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= out.size();
    if (auto st = co_await ws->write(out); !st) {
      ws->close();
      break;
    }
    recycle(std::move(out));
  }
  (void)self;
}

}  // namespace p2p::internal
