// Wake-ups between the endpoint's tasks on its strand. Private to the p2p library.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace p2p::internal {

class QuicConn;

// Wake-ups and flushes gathered while the strand handles arriving packets, run once
// the packets are handled: the woken code then runs on this thread at once instead of
// going through the runtime's queue, and never inside the QUIC library's callbacks.
// Only the thread that opened the batch adds to it.
class WakeBatch {
 public:
  struct Wake {
    boost::asio::any_io_executor executor;  // where the woken code runs
    boost::asio::any_completion_handler<void()> handler;
  };

  // Opened by code running on `strand`, for the packets it handles there.
  explicit WakeBatch(boost::asio::any_io_executor strand);
  ~WakeBatch();  // runs what is left
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch open on this thread, if any.
  static WakeBatch* current();
  void add(Wake wake) { wakes_.push_back(std::move(wake)); }
  void add_flush(std::shared_ptr<QuicConn> conn) { flushes_.push_back(std::move(conn)); }
  // A half of a stream whose handle woken code let go of, released once the wake-ups of its
  // round have run, before the flushes, instead of through the strand's queue.
  struct Release {
    std::shared_ptr<QuicConn> conn;
    std::int64_t stream = 0;
    bool send_half = false;
    void run() const;  // releases the half on its connection
  };
  void add_release(Release release) { releases_.push_back(std::move(release)); }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  // Runs the wake-ups (each on its executor: here when that is the current one), the
  // releases, then the flushes, until nothing is left; what these add runs too. Later additions, and
  // those past a bound, go through the runtime's queue as without a batch.
  void run();

 private:
  void run_releases();

  boost::asio::any_io_executor strand_;
  WakeBatch* outer_;
  bool closed_ = false;
  // A batch is opened for every received batch of datagrams, and holds about one of each
  // per stream that the datagrams touched: held in place, up to a batch's worth of streams
  // cost no allocation.
  static constexpr std::size_t kHeld = 16;
  boost::container::small_vector<Wake, kHeld> wakes_;
  boost::container::small_vector<Release, kHeld> releases_;
  boost::container::small_vector<std::shared_ptr<QuicConn>, kHeld> flushes_;
};

// Coroutines that wait for a change of shared state wait here and look again once
// woken. Used from the strand only: a change and the check before waiting can then
// never interleave, so no wake-up is lost. A woken waiter resumes as a continuation of
// the current handler, on the same thread, so a wake-up costs no thread switch.
class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Returns at the next notify_all(), or early when the awaiting operation is
  // cancelled (the caller checks for that with cancelled()).
  boost::asio::awaitable<void> wait();
  // Runs `handler` on `executor` at the next notify_all() (or wake(id)); the id
  // identifies the wait.
  std::uint64_t wait_callback(boost::asio::any_io_executor executor,
                              boost::asio::any_completion_handler<void()> handler);
  void notify_all();
  // Wakes one wait early (a cancelled caller); nothing when it has been woken already.
  void wake(std::uint64_t id);
  // Refers to this notifier while it lives; empty (null inside) once it is gone.
  std::weak_ptr<Notifier*> handle() const { return self_; }

 private:
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;  // the waiter's own
    boost::asio::any_completion_handler<void()> handler;
  };
  static void resume(Waiter waiter);

  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  // Cancellation handlers may outlive the notifier; they check this first.
  std::shared_ptr<Notifier*> self_ = std::make_shared<Notifier*>(this);
};

// True when the calling coroutine has been asked to stop.
boost::asio::awaitable<bool> cancelled();

}  // namespace p2p::internal
