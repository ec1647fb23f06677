// What a run costs in hand-offs between handlers: strand enqueues, scheduler posts and the
// reactor's epoll_wait calls (those with a zero timeout apart), counted in this process.
//
// The benchmark's link wraps Asio's strand enqueue and scheduler post functions and epoll_wait
// (`-Wl,--wrap=`, see bench/CMakeLists.txt): every call from the program's own objects reaches the
// counter below first, then the real function. Calls that Asio makes inside its own compiled
// object are not seen; the figures are the ones a change of this program's code moves.
// Include this header in one source of the program only.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

namespace boost::asio::detail {
class scheduler_operation;
template <class Operation>
class op_queue;
}  // namespace boost::asio::detail

namespace handoff_counts {

struct Counts {
  std::uint64_t strand_enqueues = 0;
  std::uint64_t scheduler_posts = 0;
  std::uint64_t epoll_waits = 0;
  std::uint64_t zero_timeout_waits = 0;
};

inline std::atomic<std::uint64_t> strand_enqueues{0};
inline std::atomic<std::uint64_t> scheduler_posts{0};
inline std::atomic<std::uint64_t> epoll_waits{0};
inline std::atomic<std::uint64_t> zero_timeout_waits{0};

inline Counts now() {
  return {strand_enqueues.load(), scheduler_posts.load(), epoll_waits.load(), zero_timeout_waits.load()};
}

inline Counts since(const Counts& start) {
  const Counts end = now();
  return {end.strand_enqueues - start.strand_enqueues, end.scheduler_posts - start.scheduler_posts,
          end.epoll_waits - start.epoll_waits, end.zero_timeout_waits - start.zero_timeout_waits};
}

}  // namespace handoff_counts

// The wrapped functions, by their linker names (Boost 1.81's strand_executor_service::enqueue,
// scheduler::post_immediate_completion, post_deferred_completion and post_deferred_completions).
using handoff_op = boost::asio::detail::scheduler_operation;
using handoff_queue = boost::asio::detail::op_queue<handoff_op>;
extern "C" {
bool __real__ZN5boost4asio6detail23strand_executor_service7enqueueERKSt10shared_ptrINS2_11strand_implEEPNS1_19scheduler_operationE(
    const void* impl, handoff_op* op);
bool __wrap__ZN5boost4asio6detail23strand_executor_service7enqueueERKSt10shared_ptrINS2_11strand_implEEPNS1_19scheduler_operationE(
    const void* impl, handoff_op* op) {
  handoff_counts::strand_enqueues.fetch_add(1, std::memory_order_relaxed);
  return __real__ZN5boost4asio6detail23strand_executor_service7enqueueERKSt10shared_ptrINS2_11strand_implEEPNS1_19scheduler_operationE(
      impl, op);
}

void __real__ZN5boost4asio6detail9scheduler25post_immediate_completionEPNS1_19scheduler_operationEb(void* self,
                                                                                                      handoff_op* op,
                                                                                                      bool continuation);
void __wrap__ZN5boost4asio6detail9scheduler25post_immediate_completionEPNS1_19scheduler_operationEb(void* self,
                                                                                                      handoff_op* op,
                                                                                                      bool continuation) {
  handoff_counts::scheduler_posts.fetch_add(1, std::memory_order_relaxed);
  __real__ZN5boost4asio6detail9scheduler25post_immediate_completionEPNS1_19scheduler_operationEb(self, op,
                                                                                                 continuation);
}

void __real__ZN5boost4asio6detail9scheduler24post_deferred_completionEPNS1_19scheduler_operationE(void* self,
                                                                                                  handoff_op* op);
void __wrap__ZN5boost4asio6detail9scheduler24post_deferred_completionEPNS1_19scheduler_operationE(void* self,
                                                                                                  handoff_op* op) {
  handoff_counts::scheduler_posts.fetch_add(1, std::memory_order_relaxed);
  __real__ZN5boost4asio6detail9scheduler24post_deferred_completionEPNS1_19scheduler_operationE(self, op);
}

void __real__ZN5boost4asio6detail9scheduler25post_deferred_completionsERNS1_8op_queueINS1_19scheduler_operationEEE(
    void* self, handoff_queue* ops);
void __wrap__ZN5boost4asio6detail9scheduler25post_deferred_completionsERNS1_8op_queueINS1_19scheduler_operationEEE(
    void* self, handoff_queue* ops) {
  handoff_counts::scheduler_posts.fetch_add(1, std::memory_order_relaxed);
  __real__ZN5boost4asio6detail9scheduler25post_deferred_completionsERNS1_8op_queueINS1_19scheduler_operationEEE(
      self, ops);
}

int __real_epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout);
int __wrap_epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  handoff_counts::epoll_waits.fetch_add(1, std::memory_order_relaxed);
  if (timeout == 0) handoff_counts::zero_timeout_waits.fetch_add(1, std::memory_order_relaxed);
  return __real_epoll_wait(epfd, events, maxevents, timeout);
}
}
