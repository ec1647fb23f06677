// A mutex for coroutines on the runtime: a task that waits for it is suspended, the
// thread goes on with other work. Waiters are served in arrival order. A wait that is
// cancelled leaves the queue without taking the lock; a lock handed to a waiter that
// is being cancelled at the same moment is still released by its guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

class AsyncMutex;

// Holds the lock of an AsyncMutex until it goes away or unlock() is called.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  void unlock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it. Cancelling the wait throws
  // operation_aborted like any Asio operation, without taking the lock.
  boost::asio::awaitable<AsyncLock> lock();
  // Takes the lock when it is free; an empty guard otherwise.
  AsyncLock try_lock();
  bool is_locked() const;

 private:
  friend class AsyncLock;
  struct Waiter;
  void unlock();

  mutable std::mutex state_lock_;  // guards locked_ and waiters_
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace base
