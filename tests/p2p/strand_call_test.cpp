// A call run through the connection's strand from a caller elsewhere, cancelled by its caller at
// each moment of the call's life. The caller's cancellation comes on the caller's executor, and the
// strand takes the call up later, so the hand-over of the cancellation is put in place by the caller
// as the call starts; whenever the cancellation comes, it ends the wait, and an answer already given
// stays the caller's. Driven by hand on one thread, with the strand over a context of its own, so
// each case is one fixed order of events.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <string>

#include "p2p/internal/notifier.hpp"
#include "p2p/internal/strand_call.hpp"

namespace strand_call_test {

namespace asio = boost::asio;
using p2p::internal::Notifier;

constexpr int kAnswer = 7;
constexpr int kCancelled = -1;

struct HandDriven {
  asio::io_context caller_io;
  asio::io_context strand_io;  // run only when the case says so: the strand takes calls up later
  asio::any_io_executor strand = asio::make_strand(strand_io);
  Notifier changed;                 // on the strand
  std::optional<int> ready;         // the call's answer once there; on the strand
  asio::cancellation_signal leave;  // the caller's; emitted on the caller's context
  std::optional<int> got;
  bool ended = false;

  void run_caller() { drain(caller_io); }
  void run_strand() { drain(strand_io); }
  static void drain(asio::io_context& io) {
    io.restart();
    io.poll();
  }
  // Queued on the caller's context, behind what is already there.
  void cancel() {
    asio::post(caller_io, [this] { leave.emit(asio::cancellation_type::terminal); });
  }
  // The answer arrives on the strand (as arriving packets wake the waiting call there).
  void answer() {
    asio::post(strand, [this] {
      ready = kAnswer;
      changed.notify_all();
    });
  }
};

// The call's parts as named types: a coroutine frame holds them.
struct ReadyAnswer {
  HandDriven* h;
  std::optional<int> operator()() const { return h->ready; }
};
struct ChangedNotifier {
  HandDriven* h;
  Notifier* operator()() const { return &h->changed; }
};
struct CancelledAnswer {
  int operator()() const { return kCancelled; }
};

asio::awaitable<void> call_into(HandDriven& h) {
  h.got = co_await p2p::internal::strand_retry<int>(h.strand, ReadyAnswer{&h}, ReadyAnswer{&h},
                                                    ChangedNotifier{&h}, CancelledAnswer{}, nullptr, false);
}

TEST(StrandCall, TheCallersCancellationEndsTheWaitWheneverItComes) {
  struct Case {
    std::string name;
    void (*order)(HandDriven&);  // when the cancellation comes
    int expected;
  };
  // Each begins with the caller's start: the call goes to the strand, which this thread does not run
  // then, so that the strand takes it up later.
  const Case cases[] = {
      {"before the strand takes the call up",
       [](HandDriven& h) {
         h.run_caller();
         h.cancel();
         h.run_caller();
         h.run_strand();
       },
       kCancelled},
      {"from the strand, busy with other work when the call comes",
       [](HandDriven& h) {
         asio::post(h.strand, [&h] {
           h.cancel();
           h.run_caller();  // the caller's context, run from the strand's thread
         });
         h.run_caller();
         h.run_strand();
       },
       kCancelled},
      {"while the call waits",
       [](HandDriven& h) {
         h.run_caller();
         h.run_strand();
         h.cancel();
         h.run_caller();
         h.run_strand();
       },
       kCancelled},
      {"once the answer is in, before the caller resumes",
       [](HandDriven& h) {
         h.run_caller();
         h.run_strand();
         h.cancel();
         h.answer();
         h.run_strand();
       },
       kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandDriven h;
    asio::co_spawn(
        h.caller_io, call_into(h),
        asio::bind_cancellation_slot(h.leave.slot(), [&h](std::exception_ptr) { h.ended = true; }));
    c.order(h);
    h.run_caller();
    h.run_strand();
    h.run_caller();
    EXPECT_TRUE(h.ended);
    EXPECT_EQ(h.got, c.expected);
    if (!h.ended) {  // a lost cancellation: end the call the other way
      h.answer();
      h.run_strand();
      h.run_caller();
    }
    ASSERT_TRUE(h.ended);
  }
}

}  // namespace strand_call_test
