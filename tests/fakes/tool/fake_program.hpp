// What the fakes' programs share: each announces where it serves as lines on standard output,
// serves until SIGINT or SIGTERM, and ends with status 1 and the failure's text when serving
// fails.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace fake_program {

// Prints `lines` at once (the launcher reads them), then waits for SIGINT or SIGTERM.
inline boost::asio::awaitable<void> announce_and_wait(boost::asio::io_context& io, std::string lines) {
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

// Runs `serve` on a fresh io_context; the program ends when it does. A failure is printed after
// the program's name and answers 1.
inline int run(const char* name,
               const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& serve) {
  boost::asio::io_context io;
  int code = 0;
  boost::asio::co_spawn(io, serve(io), [&](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
      }
      code = 1;
    }
    io.stop();
  });
  io.run();
  return code;
}

}  // namespace fake_program
