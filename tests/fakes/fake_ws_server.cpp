#include "fakes/fake_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ws_server_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return frame + payload;
}

struct FakeWsServer::Impl : std::enable_shared_from_this<FakeWsServer::Impl> {
  struct Step {
    enum class Kind { Send, AwaitFrame, Pause, Close } kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<tcp::socket> socket;
  std::uint16_t port = 0;
  mutable std::mutex mutex;  // guards steps, request_text, received
  std::vector<Step> steps;
  std::string request_text;
  std::vector<WsClientFrame> received;

  asio::awaitable<bool> read_frame(tcp::socket& s) {
    std::uint8_t head[2];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    WsClientFrame frame;
    frame.header.assign(reinterpret_cast<char*>(head), 2);
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended) {
      std::string ext(extended, '\0');
      auto [e2, n2] = co_await asio::async_read(s, asio::buffer(ext), asio::as_tuple(asio::use_awaitable));
      if (e2) co_return false;
      frame.header += ext;
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (frame.masked) {
      auto [e3, n3] = co_await asio::async_read(s, asio::buffer(key), asio::as_tuple(asio::use_awaitable));
      if (e3) co_return false;
    }
    frame.payload.assign(length, '\0');
    if (length) {
      auto [e4, n4] =
          co_await asio::async_read(s, asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
      if (e4) co_return false;
    }
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    std::lock_guard lock(mutex);
    received.push_back(std::move(frame));
    co_return true;
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto s = std::make_shared<tcp::socket>(strand);
    auto [aec] = co_await acceptor.async_accept(*s, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    socket = s;
    std::string buffer;
    auto [rec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(mutex);
      request_text = buffer.substr(0, n);
    }
    std::vector<Step> script;
    {
      std::lock_guard lock(mutex);
      script = steps;
    }
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::Send: {
          auto [wec, wn] =
              co_await asio::async_write(*s, asio::buffer(step.bytes), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
          break;
        }
        case Step::Kind::AwaitFrame:
          if (!co_await read_frame(*s)) co_return;
          break;
        case Step::Kind::Pause: {
          asio::steady_timer timer(strand, step.pause);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Step::Kind::Close: {
          boost::system::error_code ignored;
          s->close(ignored);
          co_return;
        }
      }
    }
    for (;;) {
      const bool more = co_await read_frame(*s);
      if (!more) break;
    }
  }
};

std::shared_ptr<FakeWsServer> FakeWsServer::start(asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(executor);
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(local.protocol());
  impl->acceptor.bind(local);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  return std::make_shared<FakeWsServer>(std::move(impl));
}

FakeWsServer::FakeWsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  asio::co_spawn(impl_->strand, impl_->run(), asio::detached);
}

FakeWsServer::~FakeWsServer() { stop(); }

std::uint16_t FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

FakeWsServer& FakeWsServer::send(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Impl::Step::Kind::Send, std::move(bytes), {}});
  return *this;
}

FakeWsServer& FakeWsServer::await_frame() {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Impl::Step::Kind::AwaitFrame, {}, {}});
  return *this;
}

FakeWsServer& FakeWsServer::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Impl::Step::Kind::Pause, {}, duration});
  return *this;
}

FakeWsServer& FakeWsServer::close() {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Impl::Step::Kind::Close, {}, {}});
  return *this;
}

std::string FakeWsServer::request() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->request_text;
}

std::vector<WsClientFrame> FakeWsServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void FakeWsServer::stop() {
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->socket) impl->socket->close(ignored);
  });
}

}  // namespace fakes
