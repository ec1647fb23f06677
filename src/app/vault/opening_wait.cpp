/*
 * Lets a coroutine wait for a vault opening that is already running, without keeping a thread
 * busy, and runs the opening itself on a blocking executor when there is none. The end-of-opening
 * callback and the coroutine meet in one shared state object: the callback stores the answer and
 * then signals, the coroutine wakes and reads it.
 */
#include "app/vault/opening_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "app/vault/device_key.hpp"
#include "base/async.hpp"
#include "base/wake_signal.hpp"

namespace app::vault {
namespace opening_wait_detail {

// Shared by the waiting coroutine and the opening that tells it its answer.
struct Told {
  explicit Told(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}
  base::WakeSignal wake;
  std::mutex answer_lock;  // guards answer
  std::optional<base::Status> answer;
};

// The slot and the store are held by pointer, so both must outlive the run on the worker; the path
// is owned.
struct OpenOnWorkers {
  std::filesystem::path data_dir;
  VaultKeySlot* slot;
  CredentialStore* store;
  base::Status operator()() const { return load_device_key(data_dir, *slot, *store); }
};

}  // namespace opening_wait_detail

boost::asio::awaitable<std::optional<base::Status>> opening_under_way(std::filesystem::path data_dir,
                                                                      const VaultKeySlot& slot) {
  namespace d = opening_wait_detail;
  // Owned jointly with the callback, which may still run after this coroutine's frame is gone.
  auto told = std::make_shared<d::Told>(co_await boost::asio::this_coro::executor);
  const bool waiting = when_opening_ends(data_dir, slot, [told](const base::Status& answer) {
    {
      std::lock_guard held(told->answer_lock);
      told->answer = answer;
    }
    told->wake.notify();
  });
  if (!waiting) co_return std::nullopt;
  // The answer is checked before each wait, so one that came early is seen at once. The lock is
  // released before the suspension.
  for (;;) {
    {
      std::lock_guard held(told->answer_lock);
      if (told->answer) co_return *told->answer;
    }
    co_await told->wake.wait();
  }
}

boost::asio::awaitable<base::Status> load_device_key_awaited(boost::asio::any_io_executor blocking,
                                                             std::filesystem::path data_dir,
                                                             VaultKeySlot& slot, CredentialStore& store) {
  namespace d = opening_wait_detail;
  if (slot.holds_key()) co_return base::Status{};
  // Success or failure, the awaited answer is final for this call; a failed opening is not tried
  // again here.
  if (auto answer = co_await opening_under_way(data_dir, slot)) co_return std::move(*answer);
  d::OpenOnWorkers open{std::move(data_dir), &slot, &store};
  co_return co_await base::run_blocking(std::move(blocking), std::move(open));
}

}  // namespace app::vault
