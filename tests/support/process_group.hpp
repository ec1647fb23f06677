// Waiting for a process group to end, by its members' pidfds rather than by polling with sleeps.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The processes of group `pgid` that still run (zombies, which wait for their parent to reap them,
// have ended).
inline std::vector<int> group_members(int pgid) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') members.push_back(std::stoi(entry.path().filename().string()));
  }
  return members;
}

// True while a process of group `pgid` runs.
inline bool group_runs(int pgid) { return !group_members(pgid).empty(); }

// True once no process of group `pgid` runs: waits on each member's pidfd until it has exited,
// then looks again. The 60 s bound only keeps a broken kill from hanging the test.
inline bool group_ends(int pgid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto members = group_members(pgid); !members.empty(); members = group_members(pgid)) {
    for (int pid : members) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // already gone
      pollfd one{.fd = fd, .events = POLLIN, .revents = 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ::poll(&one, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  return !group_runs(pgid);
}

}  // namespace test_support
