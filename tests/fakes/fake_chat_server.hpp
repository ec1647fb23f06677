// A scripted OpenAI-compatible chat server on 127.0.0.1 (a free port): POST
// /v1/chat/completions answers a whole chat completion, or, for a request with "stream": true,
// an event stream of one chunk per scripted piece and "data: [DONE]". Bodies are kept for tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {
class HttpServer;
}

namespace fakes {

class FakeChatServer {
 public:
  static boost::asio::awaitable<std::shared_ptr<FakeChatServer>> start();
  ~FakeChatServer();

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  // The answer's pieces; the whole answer is their concatenation.
  void script(std::vector<std::string> pieces);
  std::vector<std::string> bodies() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace fakes
