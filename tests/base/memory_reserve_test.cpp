// The memory reserve under memory that really runs out: a child lowers its data limit, holds every
// small block the allocator still gives, and so fails an allocation while a JSON value with many
// members is alive; that value's destructor then needs memory while the failure unwinds.
#include "base/memory_reserve.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "base/background.hpp"
#include "base/json_fwd.hpp"
#include "support/child_run.hpp"
#include "support/memory_hog.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace base::memory_reserve_test {
namespace {

namespace fs = std::filesystem;

// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(2);

using test_support::Hog;
using test_support::many_objects;

// What happened to the reserve before memory runs out, or while the failure unwinds.
enum class Before {
  Nothing,
  // Given back once (an allocation far beyond the system's memory), then set aside again by another
  // thread (the end of a request there), which stays: that thread's allocations are its own.
  RearmedOnAnotherThread,
  // Set aside again while the failure still unwinds (another request's end), before the value's
  // destructor runs.
  RearmedWhileUnwinding,
};

// Re-arms the reserve when destroyed: a request elsewhere ending while this one unwinds.
struct RearmsWhenDestroyed {
  RearmsWhenDestroyed() = default;
  RearmsWhenDestroyed(const RearmsWhenDestroyed&) = delete;
  RearmsWhenDestroyed& operator=(const RearmsWhenDestroyed&) = delete;
  ~RearmsWhenDestroyed() { rearm_memory_reserve(); }
};

// In the child: the value alive, memory run out; "caught" and whether the reserve is set aside
// again once the failure is answered and the blocks are freed.
int run_out_of_memory(bool reserve, Before before, const fs::path& report) {
  if (reserve && !install_memory_reserve()) return 3;
  std::binary_semaphore rearmed{0};
  std::binary_semaphore done{0};
  std::thread other;
  if (before == Before::RearmedOnAnotherThread) {
    try {
      [[maybe_unused]] void* never = ::operator new (std::size_t{1} << 46);
      return 4;
    } catch (const std::bad_alloc&) {
    }
    other = std::thread([&] {
      rearm_memory_reserve();
      rearmed.release();
      done.acquire();
    });
    rearmed.acquire();
    if (reserve && !memory_reserve_armed()) return 4;
  }
  std::string outcome;
  {
    Hog hog;
    try {
      Json value = many_objects();
      std::optional<RearmsWhenDestroyed> rearms;
      if (before == Before::RearmedWhileUnwinding) rearms.emplace();
      rlimit saved{};
      if (const int failed = test_support::lower_data_limit(saved)) return failed;
      hog.take_all();
    } catch (const std::bad_alloc&) {
      outcome = "caught";
    }
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_DATA, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_DATA, &limit);
  if (other.joinable()) {
    done.release();
    other.join();
  }
  if (reserve) outcome += rearm_memory_reserve() && memory_reserve_armed() ? " armed" : " unarmed";
  std::ofstream(report) << outcome;
  return 0;
}

TEST(MemoryReserve, AValueDestroyedWhileMemoryRunsOutEndsTheProcessOnlyWithoutTheReserve) {
  struct Case {
    const char* name;
    bool reserve;
    Before before;
    std::string outcome;
  };
  const std::string aborted = "ended on signal " + std::to_string(SIGABRT);
  const Case cases[] = {
      // The fault the reserve mends: the destructor's allocation fails inside a noexcept destructor.
      {"without the reserve", false, Before::Nothing, aborted},
      {"with the reserve", true, Before::Nothing, "caught armed"},
      // Given back, the reserve's pages reach the thread that runs out, wherever it was set aside.
      {"re-armed on another thread", true, Before::RearmedOnAnotherThread, "caught armed"},
      // A destructor's allocation that finds the reserve re-armed meanwhile has it given back again.
      {"re-armed while the failure unwinds", true, Before::RearmedWhileUnwinding, "caught armed"},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::in_child(report, kChildGuard,
                                     [&] { return run_out_of_memory(c.reserve, c.before, report); }),
              c.outcome);
  }
}

// Waits, when destroyed, for `until`: a failure that unwinds held there while another runs its course.
struct PausesWhenDestroyed {
  std::latch& reached;
  std::latch& until;
  PausesWhenDestroyed(std::latch& reached_latch, std::latch& until_latch)
      : reached(reached_latch), until(until_latch) {}
  PausesWhenDestroyed(const PausesWhenDestroyed&) = delete;
  PausesWhenDestroyed& operator=(const PausesWhenDestroyed&) = delete;
  ~PausesWhenDestroyed() {
    reached.count_down();
    until.wait();
  }
};

// In the child: two threads, each with its value alive, run out of memory at once. The first
// failure gives the reserve back and stays unwinding while the second thread takes what that freed
// and runs out in turn; memory stays short until both have answered. "<n> caught", and whether the
// reserve is set aside again once the memory is given back.
int run_out_of_memory_twice_at_once(const fs::path& report) {
  if (!install_memory_reserve()) return 3;
  std::latch made{2};
  std::latch go{1};
  std::latch first_unwinds{1};
  std::latch second_answered{1};
  std::latch both_answered{2};
  std::atomic<int> caught{0};
  std::thread first([&] {
    Hog hog;
    try {
      Json value = many_objects();
      PausesWhenDestroyed pause(first_unwinds, second_answered);
      made.count_down();
      go.wait();
      hog.take_all();
    } catch (const std::bad_alloc&) {
      caught.fetch_add(1);
    }
    both_answered.arrive_and_wait();
  });
  std::thread second([&] {
    Hog hog;
    try {
      Json value = many_objects();
      made.count_down();
      first_unwinds.wait();
      hog.take_all();
    } catch (const std::bad_alloc&) {
      caught.fetch_add(1);
    }
    second_answered.count_down();
    both_answered.arrive_and_wait();
  });
  made.wait();
  rlimit saved{};
  if (const int failed = test_support::lower_data_limit(saved)) return failed;
  go.count_down();
  first.join();
  second.join();
  ::setrlimit(RLIMIT_DATA, &saved);
  std::string outcome = std::to_string(caught.load()) + " caught";
  outcome += rearm_memory_reserve() && memory_reserve_armed() ? " armed" : " unarmed";
  std::ofstream(report) << outcome;
  return 0;
}

TEST(MemoryReserve, TwoFailuresAtOnceWhileMemoryStaysShortBothUnwind) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  EXPECT_EQ(
      test_support::in_child(report, kChildGuard, [&] { return run_out_of_memory_twice_at_once(report); }),
      "2 caught armed");
}

// Counts `reached` down when destroyed, without waiting.
struct CountsDownWhenDestroyed {
  std::latch& reached;
  explicit CountsDownWhenDestroyed(std::latch& reached_latch) : reached(reached_latch) {}
  CountsDownWhenDestroyed(const CountsDownWhenDestroyed&) = delete;
  CountsDownWhenDestroyed& operator=(const CountsDownWhenDestroyed&) = delete;
  ~CountsDownWhenDestroyed() { reached.count_down(); }
};

// In the child: the whole reserve spent (given back piece by piece to allocations far beyond the
// system's memory, never set aside again), then a thread with a value alive runs out of memory for
// real; its value's destructor finds no memory and no reserve while the failure unwinds. Once that
// thread waits, the memory comes back (the limit as it was): "caught", and whether the reserve is
// set aside again.
int run_out_of_memory_with_the_reserve_spent(const fs::path& report) {
  if (!install_memory_reserve()) return 3;
  for (std::size_t i = 0; i < kMemoryReservePieces; ++i) {
    try {
      [[maybe_unused]] void* never = ::operator new (std::size_t{1} << 46);
      return 4;
    } catch (const std::bad_alloc&) {
    }
  }
  if (memory_reserve_armed()) return 4;
  std::latch made{1};
  std::latch go{1};
  std::latch unwinds{1};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> caught{false};
  std::thread runs_out([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    Hog hog;
    try {
      Json value = many_objects();
      CountsDownWhenDestroyed unwinding(unwinds);
      made.count_down();
      go.wait();
      hog.take_all();
    } catch (const std::bad_alloc&) {
      caught.store(true);
    }
  });
  made.wait();
  rlimit saved{};
  if (const int failed = test_support::lower_data_limit(saved)) return failed;
  go.count_down();
  unwinds.wait();
  while (!test_support::asleep_in_a_timed_wait(tid.load())) std::this_thread::yield();
  ::setrlimit(RLIMIT_DATA, &saved);
  runs_out.join();
  std::string outcome = caught.load() ? "caught" : "not caught";
  outcome += rearm_memory_reserve() && memory_reserve_armed() ? " armed" : " unarmed";
  std::ofstream(report) << outcome;
  return 0;
}

TEST(MemoryReserve, WithTheWholeReserveSpentADestructorWaitsForMemoryInsteadOfEndingTheProcess) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  EXPECT_EQ(test_support::in_child(report, kChildGuard,
                                   [&] { return run_out_of_memory_with_the_reserve_spent(report); }),
            "caught armed");
}

// A job's work that runs out of memory for real, with a value alive; the limit is as it was once
// the failure has left the work.
void run_out_in_a_job() {
  Json value = many_objects();
  Hog hog;
  test_support::DataLimitLowered limit;
  if (limit.lowered()) hog.take_all();
}

boost::asio::awaitable<void> run_out_in_a_coroutine() {
  run_out_in_a_job();
  co_return;
}

// A background job that runs out of memory spent a piece of the reserve; once its failure is
// logged, the reserve is set aside again: "ended armed".
TEST(MemoryReserve, ABackgroundJobThatRanOutOfMemorySetsTheReserveAsideAgain) {
  struct Case {
    const char* name;
    bool (*run)();
  };
  const Case cases[] = {
      {"a job", [] { return !run_job("memory test job", run_out_in_a_job); }},
      {"a detached coroutine",
       [] {
         boost::asio::io_context context;
         spawn_detached(context, "memory test coroutine", run_out_in_a_coroutine);
         context.run();
         return true;
       }},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::in_child(report, kChildGuard,
                                     [&] {
                                       if (!install_memory_reserve()) return 3;
                                       const bool ended = c.run();
                                       std::ofstream(report)
                                           << (ended ? "ended" : "returned")
                                           << (memory_reserve_armed() ? " armed" : " unarmed");
                                       return 0;
                                     }),
              "ended armed");
  }
}

}  // namespace
}  // namespace base::memory_reserve_test
