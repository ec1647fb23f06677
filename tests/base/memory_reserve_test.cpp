// The memory reserve under memory that really runs out: a child lowers its data limit, holds every
// small block the allocator still gives, and so fails an allocation while a JSON value with many
// members is alive; that value's destructor then needs memory while the failure unwinds.
#include "base/memory_reserve.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "base/json_fwd.hpp"
#include "support/child_run.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace base::memory_reserve_test {
namespace {

namespace fs = std::filesystem;

// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(2);

// Every small block the allocator still gives, linked through the blocks themselves, so that
// holding and freeing them allocates nothing more.
class Hog {
 public:
  Hog() = default;
  Hog(const Hog&) = delete;
  Hog& operator=(const Hog&) = delete;
  ~Hog() {
    while (head_) {
      Block* next = head_->next;
      ::operator delete(head_);
      head_ = next;
    }
  }

  // Takes blocks until an allocation fails; that failure leaves it.
  [[noreturn]] void take_all() {
    for (;;) {
      auto* block = static_cast<Block*>(::operator new(sizeof(Block)));
      block->next = head_;
      head_ = block;
    }
  }

 private:
  struct Block {
    Block* next;
    char rest[56];
  };
  Block* head_ = nullptr;
};

// A value of many objects, each with members: its destructor gathers them into a vector first.
Json many_objects() {
  Json value = Json::array();
  for (int i = 0; i < 4000; ++i) value.push_back(Json{{"id", i}, {"name", "n" + std::to_string(i)}});
  return value;
}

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
      rlimit limit{};
      if (::getrlimit(RLIMIT_DATA, &limit) != 0) return 5;
      limit.rlim_cur = (test_support::own_status_kib("VmData") + 1024) * 1024;
      if (::setrlimit(RLIMIT_DATA, &limit) != 0) return 6;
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

}  // namespace
}  // namespace base::memory_reserve_test
