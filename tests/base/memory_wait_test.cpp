// The memory reserve's wait, with the whole reserve spent, under memory that runs out for real and
// does not come back: the destructor that waits for memory ends its wait by the reserve's own bound
// and says so on standard error, rather than hang the process for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/memory_reserve.hpp"
#include "support/child_run.hpp"
#include "support/memory_hog.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace base::memory_wait_test {
namespace {

namespace fs = std::filesystem;

// Far above the bound the child sets, on a busy machine; a child still waiting then is killed.
constexpr auto kChildGuard = std::chrono::minutes(2);
constexpr auto kShortWait = std::chrono::milliseconds(200);

// Who holds the memory the waiting destructor needs.
enum class Holder {
  // Nobody gives it back: the data limit stays lowered.
  NobodyFrees,
  // A thread would free a block it holds, once it has the lock the waiting thread holds.
  WaitsForTheWaitersLock,
};

// In the child: the whole reserve spent, then a thread with a value alive runs out of memory for
// real; its value's destructor finds neither memory nor reserve while the failure unwinds, and the
// memory never comes back. Returns only if the process goes on.
int run_out_for_good(Holder holder) {
  memory_reserve_detail::set_wait_limit(kShortWait);
  if (!install_memory_reserve()) return 3;
  for (std::size_t i = 0; i < kMemoryReservePieces; ++i) {
    try {
      [[maybe_unused]] void* never = ::operator new (std::size_t{1} << 46);
      return 4;
    } catch (const std::bad_alloc&) {
    }
  }
  std::mutex lock;
  std::vector<char> held(std::size_t{8} << 20, 'x');
  std::latch made{1};
  std::latch go{1};
  std::atomic<pid_t> tid{0};
  std::thread runs_out([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    test_support::Hog hog;
    try {
      std::unique_lock<std::mutex> locked(lock, std::defer_lock);
      if (holder == Holder::WaitsForTheWaitersLock) locked.lock();
      // Destroyed before the lock is let go.
      Json value = test_support::many_objects();
      made.count_down();
      go.wait();
      hog.take_all();
    } catch (const std::bad_alloc&) {
    }
  });
  made.wait();
  rlimit saved{};
  if (const int failed = test_support::lower_data_limit(saved)) return failed;
  go.count_down();
  while (!test_support::asleep_in_a_timed_wait(tid.load())) std::this_thread::yield();
  if (holder == Holder::WaitsForTheWaitersLock) {
    std::lock_guard<std::mutex> taken(lock);
    std::vector<char>().swap(held);
  }
  runs_out.join();
  return 0;
}

// Runs `holder`'s case in a child whose standard error goes to `errors`: how it ended.
std::string ended(Holder holder, const fs::path& errors) {
  return test_support::run_in_child(
      [&] {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 7;
        return run_out_for_good(holder);
      },
      kChildGuard);
}

TEST(MemoryReserveWait, MemoryThatNeverComesBackEndsTheWaitByItsBoundSayingWhy) {
  struct Case {
    const char* name;
    Holder holder;
  };
  const Case cases[] = {
      {"nobody frees it", Holder::NobodyFrees},
      {"the thread that would free it waits for the waiter's lock", Holder::WaitsForTheWaitersLock},
  };
  test_support::TempDir dir;
  const fs::path errors = dir.path() / "stderr.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing allocation in the value's destructor ends the process, as without the reserve.
    EXPECT_EQ(ended(c.holder, errors), "ended on signal " + std::to_string(SIGABRT));
    EXPECT_NE(test_support::file_text(errors).find(kMemoryWaitGaveUpText), std::string::npos)
        << test_support::file_text(errors);
  }
}

}  // namespace
}  // namespace base::memory_wait_test
