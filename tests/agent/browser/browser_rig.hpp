// What the browser tests check after every call that started Chromium: no process of this test
// process's profiles remains, and the temporary directory the call used is empty again.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_files.hpp"

namespace browser_rig {

// Processes whose command line names a profile directory of this test process.
inline std::vector<int> browser_processes() {
  const std::string marker = "zel-agent-hchrome-" + std::to_string(::getpid()) + "-";
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test_support::read_proc_file(entry.path() / "cmdline").find(marker) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// The names left in a directory, for a failure message.
inline std::string left_in(const std::filesystem::path& dir) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names += " " + entry.path().filename().string();
  return names;
}

inline void expect_browser_gone(const std::filesystem::path& temp_dir) {
  // Helpers of the browser end, and remove what they made, a moment after their parent; a dropped
  // call cleans up after it has returned, which on a busy machine takes seconds. The wait ends as
  // soon as everything is gone; the bound only keeps a real leak from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!browser_processes().empty() || !std::filesystem::is_empty(temp_dir)) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(browser_processes().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir)) << "temporary files left behind:" << left_in(temp_dir);
}

}  // namespace browser_rig
