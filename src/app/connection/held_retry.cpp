#include "app/connection/held_retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/connection/message_sends.hpp"
#include "base/async.hpp"
#include "base/background.hpp"

namespace app::connection {

namespace held_retry_detail {

namespace asio = boost::asio;

struct RetryWaiting {
  std::shared_ptr<HeldMessages> held;
  KeptAgain operator()() const { return held->retry_waiting(); }
};

struct Paid {
  std::shared_ptr<HeldMessages> held;
  OwedReceipt receipt;
  void operator()() const { held->paid(receipt); }
};

struct Rest {
  std::shared_ptr<HeldMessages> held;
  bool operator()() const { return held->rest(); }
};

// One receipt; the node not taking it leaves it owed.
asio::awaitable<void> send_owed(std::weak_ptr<HeldMessages> weak_held,
                                std::shared_ptr<mesh_client::MeshClient> client, OwedReceipt owed) {
  mesh::Gram received;
  received.set_sender(owed.sender);
  received.set_gram_id(owed.gram_id);
  // Named: a temporary in the awaited call is freed twice by this compiler.
  const bool sent = co_await send_receipt_gram(client, received);
  auto held = weak_held.lock();
  if (!held) co_return;
  if (!sent) {
    held->owe({std::move(owed)});
    co_return;
  }
  // Owed no longer, on the disk either.
  const Paid work{held, std::move(owed)};
  if (auto workers = held->workers()) {
    co_await base::run_blocking(*workers, work);
  } else {
    work();
  }
}

// Ends the retry as left when its frame goes without retry_ends() having ended it.
struct RetryLeft {
  std::shared_ptr<HeldMessages> held;
  bool ended = false;
  explicit RetryLeft(std::shared_ptr<HeldMessages> h) : held(std::move(h)) {}
  RetryLeft(const RetryLeft&) = delete;
  RetryLeft& operator=(const RetryLeft&) = delete;
  ~RetryLeft() {
    if (!ended) held->retry_left();
  }
};

asio::awaitable<void> rest_held(std::shared_ptr<HeldMessages> held, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(pause);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Named: a temporary in the awaited call is freed twice by this compiler.
    const Rest work{held};
    bool done = false;
    if (auto workers = held->workers()) {
      done = co_await base::run_blocking(*workers, work);
    } else {
      done = work();
    }
    if (done) co_return;
  }
}

}  // namespace held_retry_detail

void serve_held(const std::shared_ptr<HeldMessages>& held, const AppHandle& app,
                const std::shared_ptr<mesh_client::MeshClient>& client, boost::asio::any_io_executor executor,
                std::chrono::milliseconds first, std::chrono::milliseconds rest) {
  namespace asio = boost::asio;
  std::weak_ptr<mesh_client::MeshClient> weak_client = client;
  std::weak_ptr<HeldMessages> weak_held = held;
  auto send = [weak_client, weak_held, executor](std::vector<OwedReceipt> receipts) {
    auto live = weak_client.lock();
    if (!live) {
      // The connection ended: the next one sends them.
      if (auto held_now = weak_held.lock()) held_now->owe(std::move(receipts));
      return;
    }
    for (auto& owed : receipts)
      base::spawn_detached(executor, "owed receipt",
                           held_retry_detail::send_owed(weak_held, live, std::move(owed)));
  };
  auto start = [weak_held, app, executor, first] {
    auto live = weak_held.lock();
    if (live) base::spawn_detached(executor, "held retry", retry_held(std::move(live), app, first));
  };
  auto start_rest = [weak_held, executor, rest] {
    auto live = weak_held.lock();
    if (live)
      base::spawn_detached(executor, "held retry rest", held_retry_detail::rest_held(std::move(live), rest));
  };
  held->serve(std::move(send), std::move(start), std::move(start_rest));
  held->tell_let_go([app](LetGo gone) { app.emit(kCoreEvent, held_let_go_event(gone)); });
}

std::chrono::milliseconds first_retry_pause(std::chrono::milliseconds first, std::size_t refusals) {
  const std::chrono::milliseconds longest = std::max(first, kDiskRetryLongest);
  std::chrono::milliseconds pause = first;
  for (std::size_t i = 1; i < refusals && pause < longest; ++i) pause = std::min(pause * 2, longest);
  return pause;
}

boost::asio::awaitable<void> retry_held(std::shared_ptr<HeldMessages> held, AppHandle app,
                                        std::chrono::milliseconds first) {
  namespace asio = boost::asio;
  held_retry_detail::RetryLeft left{held};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A page whose store refused again and again waits longer each time, over retries that ended.
  std::chrono::milliseconds pause = first_retry_pause(first, held->refusals());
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
    if (held->retry_ends()) {
      left.ended = true;
      co_return;
    }
    pause = again.events.empty() ? std::min(pause * 2, std::max(first, kDiskRetryLongest)) : first;
  }
}

}  // namespace app::connection
