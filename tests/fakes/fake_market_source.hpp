// A market source on 127.0.0.1 (a free port): GET <path> answers the index text filed under that
// path, a redirect filed under it (302 with its Location), or 404; a path filed as failing answers
// its status and text to a GET and a POST alike (a remote connector whose server fails), or cuts
// its answer short. Tests
// change what it serves between calls and count the requests each path received.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace net {
class HttpServer;
}

namespace fakes {

class FakeMarketSource {
 public:
  static boost::asio::awaitable<std::shared_ptr<FakeMarketSource>> start();
  ~FakeMarketSource();

  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  void set_index(const std::string& path, std::string text);
  void set_redirect(const std::string& path, std::string location);
  // Status kCutAnswer: a 200 whose body is `text`, the connection closed before the body ends (a
  // remote connector whose answer is cut short).
  static constexpr unsigned kCutAnswer = 0;
  void set_failure(const std::string& path, unsigned status, std::string text);
  // Requests `path` received so far.
  std::size_t request_count(const std::string& path) const;
  void stop();

  struct State;

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace fakes
