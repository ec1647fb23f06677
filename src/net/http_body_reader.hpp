// The HTTP server's body readers: a whole body under the head's deadline, the body of a request
// that proves no caller under the untrusted time and rate as well, and a body read in pieces for a
// route that takes it so. Only the server's own sources in this folder include this header (it
// carries Beast, which no header outside them may).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_server.hpp"

namespace net::http_server_detail {

using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using PieceParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The system's text for an error of the socket, Beast's own for the others.
std::string error_text(const boost::system::error_code& ec);

// The whole body, by `deadline` (the head's).
boost::asio::awaitable<boost::system::error_code> read_body(boost::beast::tcp_stream& stream,
                                                            boost::beast::flat_buffer& buffer,
                                                            BodyParser& parser,
                                                            std::chrono::steady_clock::time_point deadline);

// When the next piece of a body must have arrived. Every body shares the head's deadline; one
// whose request proves no caller must also arrive within the untrusted time and, after the first
// second, at the untrusted rate at least, checked at every piece that arrives.
class BodyClock {
 public:
  using Clock = std::chrono::steady_clock;
  BodyClock(const HttpServerOptions& options, bool untrusted, Clock::time_point deadline);
  Clock::time_point next() const;
  void received(std::size_t n) { received_ += n; }

 private:
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::size_t rate_;
  std::uint64_t received_ = 0;
};

// The whole body of a request that proves no caller, on the clock above.
boost::asio::awaitable<boost::system::error_code> read_untrusted_body(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, BodyParser& parser,
    const HttpServerOptions& options, std::chrono::steady_clock::time_point deadline);

// A body read in pieces for a streamed route, into one buffer of this size.
inline constexpr std::size_t kBodyPiece = 65536;

class BodyPieceReader {
 public:
  BodyPieceReader(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, PieceParser& parser,
                  const BodyClock& clock)
      : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock) {}

  // The next piece, nothing at the end; the failure is kept in error().
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next();
  // Reads what is left of the body and drops it.
  boost::asio::awaitable<void> drop_rest();
  const boost::system::error_code& error() const { return error_; }

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  PieceParser& parser_;
  BodyClock clock_;
  boost::system::error_code error_;
  std::array<char, kBodyPiece> piece_;
};

}  // namespace net::http_server_detail
