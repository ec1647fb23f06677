// tv_fake_relay_server: the fake relay server as a program of its own, for end-to-end runs.
// Serves on 127.0.0.1 (a free port) with a test CA written into the directory named as its
// argument (a fresh temporary one without), prints its URL and then the CA file's path, one
// line each, on standard output, and serves until it receives SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "fakes/fake_relay_server.hpp"
#include "fakes/tool/fake_program.hpp"

namespace fake_relay_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io, std::filesystem::path dir) {
  auto relay = fakes::FakeRelayServer::start(io.get_executor(), dir);
  co_await fake_program::announce_and_wait(io, relay->url() + "\n" + relay->ca_file().string() + "\n");
  relay->stop();
}

}  // namespace fake_relay_main_detail

int main(int argc, char** argv) {
  namespace d = fake_relay_main_detail;
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "tv_fake_relay_server: cannot make a directory\n");
      return 1;
    }
    dir = pattern;
  }
  return fake_program::run("tv_fake_relay_server",
                           [&](boost::asio::io_context& io) { return d::serve(io, dir); });
}
