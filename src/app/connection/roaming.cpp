/*
 * Turns roaming signals into a test of the connection and, when the test fails, into reconnects
 * repeated until one succeeds or there is no point in going on. A single task reads the queue: it
 * lets a burst of signals settle, pings the current client and runs the heal loop itself, so
 * signals that arrive during healing wait in the queue. Between signals the task holds the state
 * only weakly.
 */
#include "app/connection/roaming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/liveness.hpp"
#include "app/connection/reconnect.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace roaming_detail {

inline constexpr base::Logger kRoamLog{"quorvel_app_lib::connection"};

// Waits until the queue has been quiet for `quiet`.
boost::asio::awaitable<void> debounce(SignalReceiver& signal, std::chrono::milliseconds quiet) {
  for (;;) {
    // Each signal starts the wait afresh: with a quiet time of 500 ms and signals 300 and 700 ms
    // after the call, it returns at 1200 ms. An ended queue returns at once.
    auto more = co_await base::with_timeout(signal.next(), quiet);
    if (!more || !*more) co_return;
  }
}

enum class HealEnd { Healed, Cleared, Locked, Revoked };

boost::asio::awaitable<HealEnd> heal(std::shared_ptr<ConnectionState> state, const AppHandle& app,
                                     std::uint64_t observed) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  std::chrono::milliseconds backoff = state->timings.backoff_first;
  for (;;) {
    bool empty = false;
    {
      // Looked at again in each round, since the connection may be cleared during a pause; the
      // lock is released before the reconnect.
      auto slot = co_await state->connection.lock();
      empty = !slot->has_value();
    }
    if (empty) {
      kRoamLog.info("roam: 连接已被清除（断开/切换账号），停止自愈");
      co_return HealEnd::Cleared;
    }
    if (!app.keys || !app.keys->unlocked_vault_key()) {
      kRoamLog.warn("roam: 库已锁，停止自愈（解锁后由后续信号重新触发）");
      co_return HealEnd::Locked;
    }
    auto healed = co_await connection_reconnect(state, app, observed);
    if (healed) {
      kRoamLog.info("roam: 自愈重连成功");
      co_return HealEnd::Healed;
    }
    // Revocation is recognised by the error's text alone, so the reconnect has to fail with
    // exactly this text or the loop would keep retrying.
    if (healed.error().message == kDeviceRevokedText) {
      kRoamLog.warn("roam: 设备已被吊销，停止自愈");
      co_return HealEnd::Revoked;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
    const std::string line =
        "roam: 自愈重连失败：" + healed.error().message + "；" + std::to_string(seconds) + "s 后重试";
    kRoamLog.warn(line);
    pause.expires_after(backoff);
    co_await pause.async_wait(boost::asio::use_awaitable);
    // Doubled only after the wait: a first pause of 1 s and a maximum of 5 s give 1, 2, 4, 5 and 5
    // s.
    backoff = std::min(backoff * 2, state->timings.backoff_max);
  }
}

}  // namespace roaming_detail

boost::asio::awaitable<void> roam_self_heal(std::weak_ptr<ConnectionState> weak_state, AppHandle app,
                                            SignalReceiver signal) {
  using namespace roaming_detail;
  for (;;) {
    std::optional<Signal> message = co_await signal.next();
    if (!message) co_return;
    std::chrono::milliseconds quiet{};
    {
      auto state = weak_state.lock();
      if (!state) continue;
      quiet = state->timings.roam_debounce;
    }
    co_await debounce(signal, quiet);

    auto state = weak_state.lock();
    if (!state) continue;
    std::shared_ptr<mesh_client::MeshClient> client;
    std::uint64_t observed = 0;
    {
      auto slot = co_await state->connection.lock();
      if (!slot->has_value()) continue;
      client = (*slot)->client;
      observed = (*slot)->generation;
    }
    auto pinged = co_await base::with_timeout(send_ping(*client), state->timings.ping_deadline);
    // Let go before healing, so that this task does not keep the failed client alive through the
    // retries.
    client.reset();
    if (pinged) continue;

    kRoamLog.info("roam: 连接失活（ping 超时/失败），进入自愈重连循环");
    base::Json event = base::Json::object();
    event["type"] = "roaming";
    app.emit(kCoreEvent, event);
    (void)co_await heal(state, app, observed);
  }
}

void start_roaming(const std::shared_ptr<ConnectionState>& state, const AppHandle& app,
                   boost::asio::any_io_executor executor) {
  auto [sender, receiver] = mesh_client::make_queue<Signal>(executor);
  if (!state->roam_signal.set(std::move(sender))) return;
  // The shared pointer becomes a weak one here: a task that owned the state would keep the sender
  // inside it alive, and the queue could not end.
  base::spawn_detached(executor, "roaming self-heal", roam_self_heal(state, app, std::move(receiver)));
}

}  // namespace app::connection
