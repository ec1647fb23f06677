// A mutex and a counting semaphore for coroutines on the runtime: a task that waits for
// either is suspended, the thread goes on with other work. Waiters are served in arrival order. A wait that
// is cancelled leaves the queue without taking the lock; a lock handed to a waiter that is being cancelled at
// the same moment is still released by its guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

class AsyncSemaphore;

// Holds one permit of an AsyncSemaphore (the lock of an AsyncMutex) until it goes away or
// unlock() is called.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
  AsyncLock(AsyncLock&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }

  bool owns_lock() const { return semaphore_ != nullptr; }
  void unlock();

 private:
  AsyncSemaphore* semaphore_ = nullptr;
};

using AsyncPermit = AsyncLock;

// A counting semaphore for coroutines, with the waiting rules above.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits until a permit is free and takes it. Cancelling the wait throws
  // operation_aborted like any Asio operation, without taking a permit.
  boost::asio::awaitable<AsyncPermit> acquire();
  // Takes a permit when one is free; an empty guard otherwise.
  AsyncPermit try_acquire();
  std::size_t available() const;
  // The tasks queued for a permit now.
  std::size_t waiting() const;

 private:
  friend class AsyncLock;
  struct Waiter;
  void release();

  mutable std::mutex state_lock_;  // guards available_ and waiters_
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncMutex {
 public:
  AsyncMutex() : permit_(1) {}

  // Waits until the lock is free and takes it. Cancelling the wait throws
  // operation_aborted like any Asio operation, without taking the lock.
  boost::asio::awaitable<AsyncLock> lock() { return permit_.acquire(); }
  // Takes the lock when it is free; an empty guard otherwise.
  AsyncLock try_lock() { return permit_.try_acquire(); }
  bool is_locked() const { return permit_.available() == 0; }
  // The tasks queued for the lock now.
  std::size_t waiting() const { return permit_.waiting(); }

 private:
  AsyncSemaphore permit_;
};

// A value that only the holder of its AsyncMutex may touch.
template <class T>
class AsyncGuarded {
 public:
  class Access {
   public:
    Access(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Lets the value go before the guard does.
    void unlock() { lock_.unlock(); }

   private:
    AsyncLock lock_;
    T* value_;
  };

  AsyncGuarded() = default;
  explicit AsyncGuarded(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Access> lock() {
    AsyncLock held = co_await mutex_.lock();
    co_return Access(std::move(held), &value_);
  }
  // The tasks queued for the value now.
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace base
