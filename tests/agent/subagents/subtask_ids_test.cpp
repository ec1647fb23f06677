// Sub-task ids are also the sessions of the sub-agents' logs: ids taken at once on several threads,
// many within one tick of the clock, are all different and keep their form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/task_tool.hpp"

namespace {

TEST(SubtaskIds, IdsTakenAtOnceNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(agent::new_subtask_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  const std::regex form("subtask-" + std::to_string(::getpid()) + "-[0-9]+");
  for (const auto& ids : taken) {
    for (const auto& id : ids) {
      all.insert(id);
      ASSERT_TRUE(std::regex_match(id, form)) << id;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
