// The portal tests' rig: one runtime, the application HTTP client on it and the fake portal; run()
// drives a coroutine to its end (the servers keep serving in between).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "agent/app/core/http_clients.hpp"
#include "fakes/fake_portal_server.hpp"

namespace agent::app::portal_rig {

namespace asio = boost::asio;

struct PortalRig {
  asio::io_context io;
  std::shared_ptr<net::HttpClient> client =
      std::make_shared<net::HttpClient>(io.get_executor(), app_http_client_options());
  std::unique_ptr<fakes::FakePortalServer> portal =
      std::make_unique<fakes::FakePortalServer>(io.get_executor());

  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  void run(asio::awaitable<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }
};

// Lets the runtime work, one turn at a time, until `done` holds; false when it still does not after
// `limit`. For states that change off the runtime's own events, without sleeping.
inline asio::awaitable<bool> until(std::function<bool()> done,
                                   std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return true;
}

}  // namespace agent::app::portal_rig
