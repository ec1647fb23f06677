// The keyring's call thread, on which every libsecret call runs: what a piece of work posted
// there throws is logged and the thread goes on with the next one (the process does not end).
// On a private session bus of its own (see tests/CMakeLists.txt): the thread watches the bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

#include "shell/secret_service_call.hpp"
#include "support/secret_standin.hpp"

namespace shell::secret_service_detail {
namespace {

using test_support::kHangGuard;

TEST(CallThreadWork, WorkThatThrowsIsLoggedAndTheWorkAfterItStillRuns) {
  CallThread& thread = CallThread::get();
  std::mutex lock;
  std::condition_variable ran_cv;
  int ran = 0;
  const auto ran_one = [&] {
    std::lock_guard held(lock);
    ++ran;
    ran_cv.notify_all();
  };
  thread.post([] { throw std::runtime_error("a step of a call failed"); });
  thread.post(ran_one);
  thread.post([] { throw std::bad_alloc(); });
  thread.post(ran_one);
  std::unique_lock held(lock);
  EXPECT_TRUE(ran_cv.wait_for(held, kHangGuard, [&] { return ran == 2; }));
}

}  // namespace
}  // namespace shell::secret_service_detail
