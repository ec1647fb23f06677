// Running an operation of the endpoint on its strand from any coroutine. Private to
// the p2p library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "p2p/internal/notifier.hpp"

namespace p2p::internal {

// The application's steps on one connection: callers that strand_retry resumed and
// that have not suspended again. Work that should wait until the application has
// written what it is about to write (a flush) waits here for the end of those steps;
// any thread.
class AppActivity {
 public:
  // Steps that may end while others still run before waiting work runs anyway.
  static constexpr int kMaxSteps = 16;

  explicit AppActivity(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

  void enter() { running_.fetch_add(1); }
  void leave() {
    const bool idle = running_.fetch_sub(1) == 1;
    if (!waiting_.load()) return;
    if (idle || steps_.fetch_add(1) + 1 >= kMaxSteps) run_waiting();
  }
  // on_idle() runs once no step runs: at once if none does, else when the last ends
  // (or kMaxSteps have ended), on that step's thread.
  void when_idle() {
    waiting_.store(true);
    if (running_.load() == 0) run_waiting();
  }

 private:
  void run_waiting() {
    if (!waiting_.exchange(false)) return;
    steps_.store(0);
    on_idle_();
  }

  std::function<void()> on_idle_;
  std::atomic<int> running_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<int> steps_{0};
};

namespace strand_call_detail {

// Resumes the caller on its own executor once the current handler is done, without
// waking another thread for it, as a step of `activity` when given.
template <class Handler, class T>
void complete(Handler handler, std::exception_ptr e, T value, std::shared_ptr<AppActivity> activity) {
  auto executor = boost::asio::get_associated_executor(handler);
  if (activity) activity->enter();
  // completion: the caller resumed.
  boost::asio::defer(
      executor, [h = std::move(handler), e, v = std::move(value), activity = std::move(activity)]() mutable {
        std::move(h)(e, std::move(v));
        if (activity) activity->leave();
      });
}

// Callers resumed in place, one inside the other, on this thread.
inline thread_local int resume_depth = 0;
// Calls answered at once on the strand, with no suspension in between, since a caller
// was last woken on this thread; past the bound the next call yields first. The bound
// lets a loop that accepts the streams which arrived together, and serves each with a
// few calls, get through a dozen of them before it yields.
inline thread_local int answers_here = 0;
constexpr int kMaxAnswersHere = 64;
// Past this many a caller is resumed through the queue: a loop of calls that all
// answer at once must not grow the stack without end.
constexpr int kMaxResumeDepth = 8;

// Resumes the caller here and now (we are on its executor), as a step of `activity`.
// Everything it needs is its own: what called it may be gone once the caller runs.
template <class Handler, class T>
void resume_here(Handler handler, T value, std::shared_ptr<AppActivity> activity) {
  if (resume_depth >= kMaxResumeDepth) {
    complete(std::move(handler), nullptr, std::move(value), std::move(activity));
    return;
  }
  if (activity) activity->enter();
  ++resume_depth;
  std::move(handler)(nullptr, std::move(value));
  --resume_depth;
  if (activity) activity->leave();
}

// Resumes the caller in place when this thread runs its executor, else queued to it.
template <class Handler, class T>
void complete_in_place(Handler handler, std::exception_ptr e, T value,
                       std::shared_ptr<AppActivity> activity) {
  if (resume_depth >= kMaxResumeDepth) {
    complete(std::move(handler), e, std::move(value), std::move(activity));
    return;
  }
  auto executor = boost::asio::get_associated_executor(handler);
  if (activity) activity->enter();
  boost::asio::dispatch(
      executor, [h = std::move(handler), e, v = std::move(value), activity = std::move(activity)]() mutable {
        ++resume_depth;
        std::move(h)(e, std::move(v));
        --resume_depth;
        if (activity) activity->leave();
      });
}

// Where the strand's part of a call that ran at once, on the caller's own thread,
// leaves its answer: the caller then resumes after the strand is free again.
struct InlineCall {
  std::uint64_t token = 0;
  void* slot = nullptr;
};
inline thread_local InlineCall inline_call;
inline std::atomic<std::uint64_t> next_inline_token{1};

template <class Handler, class T>
struct InlineSlot {
  std::optional<Handler> handler;
  std::optional<T> answer;
};

// A waiting call that its caller's cancellation ends early; on the strand.
class CancellableWait {
 public:
  virtual void cancel() = 0;

 protected:
  ~CancellableWait() = default;
};

// A caller's cancellation on its way to its call. Only the caller's own executor may touch the
// caller's cancellation slot: the caller's cancellation is emitted there at any moment, and Asio
// clears the slot there as the caller resumes. So the call's start, on the caller's thread, puts
// the hand-over into the slot, where it stays until the caller resumes; the strand only ever looks
// here, to learn whether the caller was cancelled and which wait that ends. On the strand only.
struct CancelLink {
  bool requested = false;
  std::weak_ptr<CancellableWait> wait;  // the call's, once it waits; gone once it has ended

  void cancel() {
    requested = true;
    if (auto waiting = wait.lock()) waiting->cancel();
  }
};

// In the caller's slot: takes the cancellation to the strand.
struct CancelOnStrand {
  std::shared_ptr<CancelLink> link;
  boost::asio::any_io_executor strand;
  void operator()(boost::asio::cancellation_type) const {
    boost::asio::dispatch(strand, [link = link] { link->cancel(); });
  }
};

// Called on the caller's thread as its call starts, before the handler moves anywhere. Nothing
// when the caller cannot be cancelled.
template <class Handler>
std::shared_ptr<CancelLink> link_cancellation(const Handler& handler,
                                              const boost::asio::any_io_executor& strand) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return nullptr;
  auto link = std::allocate_shared<CancelLink>(boost::asio::recycling_allocator<CancelLink>());
  slot.template emplace<CancelOnStrand>(CancelOnStrand{link, strand});
  return link;
}

// A call of strand_retry that has to wait. It lives in the waiter list of the
// notifier it waits on and runs on the strand.
template <class T, class Handler, class Retry, class Wait, class OnCancel>
class RetryOp final : public CancellableWait,
                      public std::enable_shared_from_this<RetryOp<T, Handler, Retry, Wait, OnCancel>> {
 public:
  RetryOp(boost::asio::any_io_executor strand, Handler handler, Retry retry, Wait wait, OnCancel on_cancel,
          std::shared_ptr<AppActivity> activity, bool wake_in_place, std::shared_ptr<CancelLink> link)
      : strand_(std::move(strand)),
        handler_(std::move(handler)),
        retry_(std::move(retry)),
        wait_(std::move(wait)),
        on_cancel_(std::move(on_cancel)),
        activity_(std::move(activity)),
        wake_in_place_(wake_in_place),
        link_(std::move(link)) {}

  void start() {
    if (link_) {
      link_->wait = this->weak_from_this();
      // A cancellation that reached the strand before the call did ends it now.
      if (link_->requested) {
        cancelled_ = true;
        attempt();
        return;
      }
    }
    suspend();
  }

  void cancel() override {
    cancelled_ = true;
    // A notifier that already woke the call (or is gone) has nothing left to wake.
    if (auto notifier = notifier_.lock(); notifier && *notifier) (*notifier)->wake(wait_id_);
  }

 private:
  void suspend() {
    Notifier* notifier = wait_();
    notifier_ = notifier->handle();
    wait_id_ = notifier->wait_callback(strand_, [self = this->shared_from_this()]() mutable { self->attempt(); });
  }

  void attempt() {
    std::optional<T> answer;
    std::exception_ptr error;
    try {
      answer = retry_();
      if (!answer && cancelled_) answer = on_cancel_();
    } catch (...) {
      error = std::current_exception();
    }
    if (!answer && !error) {
      suspend();
      return;
    }
    // The caller's slot is left as it is: the caller clears it as it resumes.
    T value = answer ? std::move(*answer) : T{};
    answers_here = 0;
    // Woken by arriving packets, the caller runs at once, and what it writes goes out
    // with the acknowledgements. Otherwise the strand does not wait for the caller.
    if (wake_in_place_ && WakeBatch::current() != nullptr) {
      complete_in_place(std::move(handler_), error, std::move(value), std::move(activity_));
    } else {
      complete(std::move(handler_), error, std::move(value), std::move(activity_));
    }
  }

  boost::asio::any_io_executor strand_;
  Handler handler_;
  Retry retry_;
  Wait wait_;
  OnCancel on_cancel_;
  std::shared_ptr<AppActivity> activity_;
  bool wake_in_place_;
  std::shared_ptr<CancelLink> link_;   // none when the caller cannot be cancelled
  std::weak_ptr<Notifier*> notifier_;  // what the call waits on
  std::uint64_t wait_id_ = 0;
  bool cancelled_ = false;
};

}  // namespace strand_call_detail

// Whether this thread runs `strand` right now: code that it woke or that runs inside one
// of its handlers.
inline bool running_on(const boost::asio::any_io_executor& strand) {
  using OverRuntime = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* typed = strand.target<OverRuntime>()) return typed->running_in_this_thread();
  using OverAny = boost::asio::strand<boost::asio::any_io_executor>;
  const OverAny* typed = strand.target<OverAny>();
  return typed != nullptr && typed->running_in_this_thread();
}

namespace strand_call_detail {

// Starts waiting, on the strand, for a call whose first attempt gave nothing.
template <class T, class Handler, class Retry, class Wait, class OnCancel>
void start_retry(const boost::asio::any_io_executor& strand, Handler handler, Retry retry, Wait wait,
                 OnCancel on_cancel, std::shared_ptr<AppActivity> activity, bool wake_in_place,
                 std::shared_ptr<CancelLink> link) {
  using Op = RetryOp<T, Handler, Retry, Wait, OnCancel>;
  auto op = std::make_shared<Op>(strand, std::move(handler), std::move(retry), std::move(wait),
                                 std::move(on_cancel), std::move(activity), wake_in_place, std::move(link));
  op->start();
}

// The waiting part of a call whose first attempt, made here on the strand, gave nothing.
template <class T, class Retry, class Wait, class OnCancel>
boost::asio::awaitable<T> wait_on_strand(const boost::asio::any_io_executor& strand, Retry retry, Wait wait,
                                         OnCancel on_cancel, std::shared_ptr<AppActivity> activity,
                                         bool wake_in_place) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [strand, activity, wake_in_place](auto handler, Retry retry, Wait wait, OnCancel on_cancel) mutable {
        auto link = link_cancellation(handler, strand);
        start_retry<T>(strand, std::move(handler), std::move(retry), std::move(wait), std::move(on_cancel),
                       std::move(activity), wake_in_place, std::move(link));
      },
      asio::use_awaitable, std::move(retry), std::move(wait), std::move(on_cancel));
}

// Runs the whole call through the strand, from a caller that is not on it.
template <class T, class First, class Retry, class Wait, class OnCancel>
boost::asio::awaitable<T> call_on_strand(const boost::asio::any_io_executor& strand, First first, Retry retry,
                                         Wait wait, OnCancel on_cancel, std::shared_ptr<AppActivity> activity,
                                         bool wake_in_place) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [strand, activity, wake_in_place](auto handler, First first, Retry retry, Wait wait,
                                        OnCancel on_cancel) mutable {
        using Handler = decltype(handler);
        // The strand may take the call up later on another thread, and must not touch the caller's
        // slot then: the hand-over of the caller's cancellation goes in now, on the caller's thread.
        auto link = link_cancellation(handler, strand);
        InlineSlot<Handler, T> here;
        const std::uint64_t token = next_inline_token.fetch_add(1, std::memory_order_relaxed);
        const InlineCall outer = inline_call;
        inline_call = {token, &here};
        asio::dispatch(strand, [strand, activity, wake_in_place, token, link = std::move(link),
                                handler = std::move(handler), first = std::move(first),
                                retry = std::move(retry), wait = std::move(wait),
                                on_cancel = std::move(on_cancel)]() mutable {
          std::optional<T> answer = first();
          if (answer) {
            if (inline_call.token == token) {
              // Still inside the caller's own call: it resumes once this returns.
              auto* slot = static_cast<InlineSlot<Handler, T>*>(inline_call.slot);
              slot->handler.emplace(std::move(handler));
              slot->answer = std::move(answer);
              return;
            }
            complete(std::move(handler), nullptr, std::move(*answer), activity);
            return;
          }
          start_retry<T>(strand, std::move(handler), std::move(retry), std::move(wait), std::move(on_cancel),
                         activity, wake_in_place, std::move(link));
        });
        inline_call = outer;
        if (here.answer) resume_here(std::move(*here.handler), std::move(*here.answer), std::move(activity));
      },
      asio::use_awaitable, std::move(first), std::move(retry), std::move(wait), std::move(on_cancel));
}

}  // namespace strand_call_detail

// Runs `first()` on `strand`: an answer ends the call at once. Without one, the call
// waits on the notifier that `wait()` names (and prepares) and, each time that wakes
// it, asks `retry()`; a cancelled caller gets `on_cancel()` unless `retry()` answers.
// A caller already on the strand (woken by it) asks `first()` itself and goes on with
// the answer without suspending. From a thread of the runtime with the strand free, a
// call that can answer at once runs wholly on the caller's thread, which goes on once
// the strand is free again.
// With `wake_in_place`, a caller woken by arriving packets goes on right there on the
// strand (reads: their answer is written while the acknowledgement still waits).
// The coroutine's frame holds the callers' lambdas, whose types have no linkage; that
// the frame is declared in a header does not make it shared between sources.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class T, class First, class Retry, class Wait, class OnCancel>
boost::asio::awaitable<T> strand_retry(boost::asio::any_io_executor strand, First first, Retry retry, Wait wait,
                                       OnCancel on_cancel, std::shared_ptr<AppActivity> activity,
                                       bool wake_in_place) {
  namespace asio = boost::asio;
  using namespace strand_call_detail;
  if (running_on(strand)) {
    if (answers_here < kMaxAnswersHere) {
      std::optional<T> answer = first();
      if (answer) {
        ++answers_here;
        co_return std::move(*answer);
      }
      answers_here = 0;
      co_return co_await wait_on_strand<T>(strand, std::move(retry), std::move(wait), std::move(on_cancel),
                                           std::move(activity), wake_in_place);
    }
    // A caller that has had many answers in a row lets the rest of the runtime (and the
    // strand) go on before it asks again.
    answers_here = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return co_await call_on_strand<T>(strand, std::move(first), std::move(retry), std::move(wait),
                                       std::move(on_cancel), std::move(activity), wake_in_place);
}
#pragma GCC diagnostic pop

}  // namespace p2p::internal
