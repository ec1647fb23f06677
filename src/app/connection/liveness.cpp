/*
 * Two coroutines that watch one stored connection, told apart by its generation, and push a signal
 * into `roam` when it looks dead. One polls with pings, the other waits for the link to close.
 * Both hold the state weakly and end without a signal once the slot is empty or holds another
 * generation.
 */
#include "app/connection/liveness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/connection/text_rules.hpp"
#include "base/async.hpp"
#include "base/log.hpp"

namespace app::connection {

boost::asio::awaitable<void> probe_connection(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                              SignalSender roam) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::chrono::milliseconds interval{};
    std::chrono::milliseconds ping_deadline{};
    {
      auto held = state.lock();
      if (!held) co_return;
      interval = held->timings.probe_interval;
      ping_deadline = held->timings.ping_deadline;
    }
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);

    std::shared_ptr<mesh_client::MeshClient> client;
    {
      // State and slot lock are released before the ping, so a slow node does not block other
      // users of the slot for the length of the deadline.
      auto held = state.lock();
      if (!held) co_return;
      auto slot = co_await held->connection.lock();
      if (!slot->has_value() || (*slot)->generation != generation) co_return;
      client = (*slot)->client;
    }
    auto pinged = co_await base::with_timeout(send_ping(*client), ping_deadline);
    bool failed = false;
    // Other errors count as failure only if the client itself reports a connection error.
    if (!pinged) {
      // An error reply on an open connection still shows that the node answers.
      failed = pinged.error().kind == base::ErrorKind::Timeout ||
               mesh_client::mesh_error_text(*client).has_value();
    }
    client.reset();
    if (failed) (void)roam.push(Signal{});
  }
}

boost::asio::awaitable<void> watch_link_end(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                            mesh_client::ConnectionLink link, SignalSender roam) {
  constexpr base::Logger kWatchLog{"quorvel_app_lib::connection"};
  (void)co_await link.closed();
  auto held = state.lock();
  if (!held) co_return;
  {
    // Replacing a connection also ends its link, so only the end of the one still stored is
    // signalled.
    auto slot = co_await held->connection.lock();
    if (!slot->has_value() || (*slot)->generation != generation) co_return;
  }
  kWatchLog.info("连接已结束，立即检测并重连", {{"generation", std::to_string(generation)}});
  (void)roam.push(Signal{});
}

}  // namespace app::connection
