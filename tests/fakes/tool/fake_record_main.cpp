// tv_fake_record_server: the fake signed-record discovery service as a program of its own,
// for end-to-end runs. Serves on 127.0.0.1 (a free port), prints its base URL as one line
// on standard output and serves until it receives SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "fakes/fake_record_server.hpp"

namespace fake_record_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io) {
  auto records = co_await fakes::FakeRecordServer::start();
  const std::string line = records->base_url() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  records->stop();
  io.stop();
}

}  // namespace fake_record_main_detail

int main() {
  namespace d = fake_record_main_detail;
  boost::asio::io_context io;
  int code = 0;
  boost::asio::co_spawn(io, d::serve(io), [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tv_fake_record_server: %s\n", e.what());
    }
    code = 1;
    io.stop();
  });
  io.run();
  return code;
}
