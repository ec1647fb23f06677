/*
 * Reads HTTP request bodies under time limits, whole or piece by piece. BodyClock turns the bytes
 * received so far into the next expiry, which is set on the stream before each partial read.
 * Errors travel as values, not exceptions.
 */
#include "net/http_body_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>

#include "base/os_error.hpp"

namespace net::http_server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kReadTuple = asio::as_tuple(asio::use_awaitable);
// An unproven body may start slowly for this long before its minimum rate counts.
constexpr auto kRateGrace = std::chrono::seconds(1);

}  // namespace

std::string error_text(const boost::system::error_code& ec) {
  // Operating system errors get the project's own wording; others, such as Beast's, keep their
  // category's message.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::os_error_text(ec.value());
  }
  return ec.message();
}

asio::awaitable<boost::system::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     BodyParser& parser,
                                                     std::chrono::steady_clock::time_point deadline) {
  // A single expiry covers the whole body, however many reads it takes.
  stream.expires_at(deadline);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kReadTuple);
  co_return ec;
}

BodyClock::BodyClock(const HttpServerOptions& options, bool untrusted, Clock::time_point deadline)
    : start_(Clock::now()), deadline_(deadline), rate_(untrusted ? options.untrusted_body_rate : 0) {
  if (untrusted && options.untrusted_body_timeout != Clock::duration::zero()) {
    // The extra timeout can only bring the deadline forward.
    deadline_ = std::min(deadline_, start_ + options.untrusted_body_timeout);
  }
}

BodyClock::Clock::time_point BodyClock::next() const {
  // A rate of 0 switches the minimum speed off.
  if (rate_ == 0) return deadline_;
  // Received bytes buy time: at a rate of 1000 bytes per second, 5000 bytes earn 5 s, so the
  // expiry is 6 s after the start, or the deadline if that is earlier.
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(rate_)));
  return std::min(deadline_, start_ + kRateGrace + earned);
}

asio::awaitable<boost::system::error_code> read_untrusted_body(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, BodyParser& parser,
    const HttpServerOptions& options, std::chrono::steady_clock::time_point deadline) {
  BodyClock clock(options, true, deadline);
  while (!parser.is_done()) {
    stream.expires_at(clock.next());
    // Reads one step at a time, so that the expiry can be renewed from the new byte count.
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kReadTuple);
    if (ec) co_return ec;
    clock.received(n);
  }
  co_return boost::system::error_code{};
}

asio::awaitable<base::Result<std::optional<std::string>>> BodyPieceReader::next() {
  while (!error_ && !parser_.is_done()) {
    // The parser moves these fields as it fills the piece, so each pass must reset them to the
    // full buffer.
    auto& body = parser_.get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    stream_.expires_at(clock_.next());
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kReadTuple);
    clock_.received(n);
    // Counts body bytes only, while n also includes chunk framing.
    const std::size_t got = piece_.size() - body.size;
    // need_buffer just means that the piece is full. Other errors are kept, so later calls fail
    // the same way without reading.
    if (ec && ec != http::error::need_buffer) error_ = ec;
    if (got != 0 && !error_) co_return std::optional<std::string>(std::string(piece_.data(), got));
  }
  if (error_) co_return base::fail(error_text(error_), base::ErrorKind::Io);
  // An empty optional marks the end of the body.
  co_return std::optional<std::string>();
}

asio::awaitable<void> BodyPieceReader::drop_rest() {
  while (!error_ && !parser_.is_done()) (void)co_await next();
}

}  // namespace net::http_server_detail
