// Libraries bound on first use (cmake/lazy_link.cmake): the fixtures in lazy/ are linked through
// generated entries only, each test on a library of its own (a bound library stays bound).
#include "base/lazy_library.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

extern "C" {
double lazy_a_mix(int a, long b, const char* c, int d, int e, int f, double x0, double x1, double x2,
                  double x3, double x4, double x5, double x6, double x7, int g, double y);
double lazy_a_sum(int count, ...);
int lazy_b_twice(int value);
void lazy_missing_call();
}

namespace {

#if defined(__x86_64__)
constexpr bool kLazy = true;
#else
constexpr bool kLazy = false;
#endif

TEST(LazyLibrary, FirstCallLoadsTheLibraryAndKeepsEveryArgument) {
  if (kLazy) {
    EXPECT_FALSE(base::library_loaded(TV_LAZY_FIXTURE_A));
  }
  // Six integer registers, eight vector registers and the stack, through the binder.
  EXPECT_EQ(lazy_a_mix(1, 2, "3", 4, 5, 6, 0.5, 0.25, 1, 2, 3, 4, 5, 6, 7, 8),
            87654321.0 + 0.5 + 0.5 + 3 + 8 + 15 + 24 + 35 + 48);
  EXPECT_TRUE(base::library_loaded(TV_LAZY_FIXTURE_A));
  // The other entry of the library was bound with it: the variadic call's count of vector
  // registers reaches the function.
  EXPECT_EQ(lazy_a_sum(3, 1.5, 2.5, 4.0), 8.0);
  EXPECT_EQ(lazy_a_mix(0, 0, "0", 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0), 36.0);
}

TEST(LazyLibrary, ThreadsCallingFirstAllAtOnceEachReachTheFunction) {
  if (kLazy) {
    EXPECT_FALSE(base::library_loaded(TV_LAZY_FIXTURE_B));
  }
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<int> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = lazy_b_twice(i);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(answers[i], 2 * i);
}

#if defined(__x86_64__)
TEST(LazyLibraryDeathTest, LibraryThatCannotBeLoadedEndsTheProcessSayingWhich) {
  EXPECT_DEATH(lazy_missing_call(), "TILVARON: cannot load libtv_lazy_missing[.]so[.]1 [(]");
}
#endif

}  // namespace
