// tv_fake_chat_server: the scripted OpenAI-compatible chat server as a program of its own, for
// end-to-end runs. Serves on 127.0.0.1 (a free port) and prints its base URL as one line on
// standard output; every chat completion answers the pieces given as arguments (default "po"
// "ng"), streamed when the request asks for a stream. Serves until SIGINT or SIGTERM.
//   tv_fake_chat_server [piece ...]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "fakes/fake_chat_server.hpp"

namespace fake_chat_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io, std::vector<std::string> pieces) {
  auto chat = co_await fakes::FakeChatServer::start();
  chat->script(std::move(pieces));
  const std::string line = chat->base_url() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  chat->stop();
  io.stop();
}

}  // namespace fake_chat_main_detail

int main(int argc, char** argv) {
  namespace d = fake_chat_main_detail;
  std::vector<std::string> pieces(argv + 1, argv + argc);
  if (pieces.empty()) pieces = {"po", "ng"};
  boost::asio::io_context io;
  int code = 0;
  boost::asio::co_spawn(io, d::serve(io, std::move(pieces)), [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tv_fake_chat_server: %s\n", e.what());
    }
    code = 1;
    io.stop();
  });
  io.run();
  return code;
}
