#include "app/connection/held_retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/connection/message_sends.hpp"
#include "base/async.hpp"

namespace app::connection {

namespace held_retry_detail {

namespace asio = boost::asio;

struct RetryWaiting {
  std::shared_ptr<HeldMessages> held;
  KeptAgain operator()() const { return held->retry_waiting(); }
};

}  // namespace held_retry_detail

void serve_held(const std::shared_ptr<HeldMessages>& held, const AppHandle& app,
                const std::shared_ptr<mesh_client::MeshClient>& client, boost::asio::any_io_executor executor,
                std::chrono::milliseconds first) {
  namespace asio = boost::asio;
  std::weak_ptr<mesh_client::MeshClient> weak_client = client;
  std::weak_ptr<HeldMessages> weak_held = held;
  auto send = [weak_client, executor](std::vector<OwedReceipt> receipts) {
    auto live = weak_client.lock();
    if (!live) return;
    for (auto& owed : receipts) {
      mesh::Gram received;
      received.set_sender(std::move(owed.sender));
      received.set_gram_id(owed.gram_id);
      asio::co_spawn(executor, send_receipt_gram(live, std::move(received)), asio::detached);
    }
  };
  auto start = [weak_held, app, executor, first] {
    auto live = weak_held.lock();
    if (live) asio::co_spawn(executor, retry_held(std::move(live), app, first), asio::detached);
  };
  held->serve(std::move(send), std::move(start));
}

boost::asio::awaitable<void> retry_held(std::shared_ptr<HeldMessages> held, AppHandle app,
                                        std::chrono::milliseconds first) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause = first;
  for (;;) {
    timer.expires_after(pause);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const held_retry_detail::RetryWaiting work{held};
    KeptAgain again;
    if (auto workers = held->workers()) {
      again = co_await base::run_blocking(*workers, work);
    } else {
      again = work();
    }
    // The page is handed again what it could not store: all of it when its store refused a write
    // (what it has it answers as not new), else what the disk took just now.
    if (again.waiting == 0 && held->take_page_refused()) {
      for (const auto& event : held->events()) app.emit(kCoreEvent, event);
    } else {
      for (const auto& event : again.events) app.emit(kCoreEvent, event);
    }
    if (held->retry_ends()) co_return;
    pause = again.events.empty() ? std::min(pause * 2, std::max(first, kDiskRetryLongest)) : first;
  }
}

}  // namespace app::connection
