// Memory running out while the device vault's opening tells the calls that waited for it (the
// person was at the keyring's unlock prompt meanwhile): each of the opening's allocations fails in
// turn, and every call that waited is still told its answer, once, and the process goes on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/vault/credential_store.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/opening_wait.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/runtime.hpp"
#include "support/failing_allocation.hpp"
#include "support/temp_dir.hpp"

namespace opening_waiters_memory_test {

namespace asio = boost::asio;
namespace v = app::vault;
using Outcome = v::CredentialRead::Outcome;

// Our own limit on a waiting call's answer; the fault left it unanswered for good.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// A locked keyring whose prompt the person dismisses once the test says so. From then on the
// opening's thread counts its allocations, the n-th failing.
class DismissingStore final : public v::CredentialStore {
 public:
  v::CredentialRead read(std::string_view) override {
    return {Outcome::Unavailable, {}, "系统钥匙串已锁定，请先解锁"};
  }
  void read_each(std::string_view user, v::CredentialAsking asking,
                 const std::function<bool(const v::CredentialRead&)>& visit) override {
    if (asking != v::CredentialAsking::ThePerson) return (void)visit(read(user));
    {
      std::unique_lock held(lock_);
      asked_ = true;
      changed_.notify_all();
      changed_.wait(held, [&] { return failing_at_ > 0; });
      test_support::count_allocations_on_this_thread(true);
      test_support::fail_allocation(failing_at_);
      failing_at_ = 0;
      asked_ = false;
    }
    (void)visit(read(user));
  }
  base::Status write(std::string_view, std::string_view) override { return {}; }
  base::Status remove(std::string_view) override { return {}; }
  void wait_asked() {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return asked_; });
  }
  void dismiss_failing_at(std::uint64_t n) {
    std::lock_guard held(lock_);
    failing_at_ = n;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;  // guards the members below
  std::condition_variable changed_;
  bool asked_ = false;
  std::uint64_t failing_at_ = 0;
};

// The store of the first start, which keeps the password the locked keyring then holds.
class KeepingStore final : public v::CredentialStore {
 public:
  v::CredentialRead read(std::string_view) override {
    if (kept_.empty()) return {};
    return {Outcome::Found, kept_, {}};
  }
  base::Status write(std::string_view, std::string_view secret) override {
    kept_ = secret;
    return {};
  }
  base::Status remove(std::string_view) override {
    kept_.clear();
    return {};
  }

 private:
  std::string kept_;
};

// What the plain waiters were told.
struct Told {
  std::mutex lock;  // guards answers
  std::condition_variable arrived;
  std::vector<bool> answers;
  bool wait_for(std::size_t count) {
    std::unique_lock held(lock);
    return arrived.wait_for(held, kAnswerLimit, [&] { return answers.size() >= count; });
  }
};

TEST(OpeningWaitersMemory, EveryWaiterIsToldWhenAnAllocationFailsWhileTheyAreTold) {
  test_support::TempDir dir;
  {
    // The vault the opening finds set up (its password kept where this store never gives it).
    v::VaultKeySlot first;
    KeepingStore setup;
    ASSERT_TRUE(v::load_device_key(dir.path(), first, setup));
  }
  DismissingStore keyring;
  base::Runtime runtime;
  constexpr std::size_t kPlain = 3;
  constexpr std::size_t kAwaiting = 3;
  std::uint64_t n = 1;
  for (;; ++n) {
    v::VaultKeySlot slot;
    std::thread opening([&] {
      // The opening's own failure is its caller's to answer (a command body's, say).
      try {
        (void)v::load_device_key(dir.path(), slot, keyring);
      } catch (const std::bad_alloc&) {
      }
      test_support::stop_counting_allocations();
      test_support::count_allocations_on_this_thread(false);
    });
    keyring.wait_asked();
    Told told;
    for (std::size_t i = 0; i < kPlain; ++i) {
      ASSERT_TRUE(v::when_opening_ends(dir.path(), slot, [&told](const base::Status& answer) {
        const base::Status copy = answer;
        std::lock_guard held(told.lock);
        told.answers.push_back(copy.has_value());
        told.arrived.notify_all();
      }));
    }
    std::vector<std::future<std::optional<base::Status>>> awaiting;
    for (std::size_t i = 0; i < kAwaiting; ++i)
      awaiting.push_back(
          asio::co_spawn(runtime.executor(), v::opening_under_way(dir.path(), slot), asio::use_future));
    // The runtime's one thread has brought each of them to its wait by the time it runs this.
    asio::co_spawn(
        runtime.executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future)
        .get();
    keyring.dismiss_failing_at(n);
    opening.join();
    const bool failed = test_support::allocation_failed();
    EXPECT_TRUE(told.wait_for(kPlain)) << "allocation " << n << " failed: a waiter was never told";
    {
      std::lock_guard held(told.lock);
      EXPECT_EQ(told.answers.size(), kPlain) << "allocation " << n;
    }
    for (auto& one : awaiting) {
      ASSERT_EQ(one.wait_for(kAnswerLimit), std::future_status::ready)
          << "allocation " << n << " failed: a waiting coroutine was never told";
      const auto answer = one.get();
      EXPECT_TRUE(answer && !*answer) << "allocation " << n;
    }
    if (::testing::Test::HasFailure() || !failed) break;
  }
  // The failures reached the telling of every waiter, the last of them included.
  EXPECT_GT(n, kPlain + kAwaiting);
  runtime.stop();
  runtime.join();
}

}  // namespace opening_waiters_memory_test
