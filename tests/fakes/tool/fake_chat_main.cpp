// tv_fake_chat_server: the scripted OpenAI-compatible chat server as a program of its own, for
// end-to-end runs. Serves on 127.0.0.1 (a free port) and prints its base URL as one line on
// standard output; every chat completion answers the pieces given as arguments (default "po"
// "ng"; a piece "{model}" stands for the model the request names), streamed when the request asks
// for a stream. Serves until SIGINT or SIGTERM.
//   tv_fake_chat_server [piece ...]

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_chat_server.hpp"
#include "fakes/tool/fake_program.hpp"

namespace fake_chat_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io, std::vector<std::string> pieces) {
  auto chat = co_await fakes::FakeChatServer::start();
  chat->script(std::move(pieces));
  co_await fake_program::announce_and_wait(io, chat->base_url() + "\n");
  chat->stop();
}

}  // namespace fake_chat_main_detail

int main(int argc, char** argv) {
  namespace d = fake_chat_main_detail;
  std::vector<std::string> pieces(argv + 1, argv + argc);
  if (pieces.empty()) pieces = {"po", "ng"};
  return fake_program::run("tv_fake_chat_server",
                           [&](boost::asio::io_context& io) { return d::serve(io, std::move(pieces)); });
}
