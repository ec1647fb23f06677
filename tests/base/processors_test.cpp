// The processors a process may use: its affinity bounds them (taskset), and a control group's
// quota text is read as the processors it allows.
#include "base/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace {

TEST(UsableProcessors, AQuotaTextAllowsItsProcessorsRoundedUp) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> processors;
  } cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2}, {"150000 100000\n", 2},
      {"50000 100000", 1},          {"1 100000", 1},      {"400000 100000", 4},
      {"100000 0", std::nullopt},   {"", std::nullopt},   {"abc 100000", std::nullopt},
      {"100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::processors_of_cpu_max(c.text), c.processors) << c.text;
}

// Affinity is the calling thread's: narrowed here to two processors, then given back.
TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "needs three processors to narrow to two";
  const std::size_t all = base::usable_processors();
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t narrowed = base::usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(narrowed, std::min<std::size_t>(2, all));
  EXPECT_GE(all, 1u);
}

}  // namespace
