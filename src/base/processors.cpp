/*
 * Takes the smaller of two counts, the CPUs in the scheduler's affinity mask and the CPU quota of
 * the process's control groups, and never answers less than 1. For the quota it finds the
 * process's groups in /proc/self/cgroup and walks from each directory up to the hierarchy's root,
 * keeping the least value. A v1 quota and period are joined into the v2 text form, so one parser
 * serves both. A file that is missing or does not parse counts as no quota.
 */
#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace base {

namespace {

std::size_t affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Reached when the affinity call fails or counts nothing; hardware_concurrency may return 0 when
  // it cannot tell, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string read_small(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// The quota of one control group's directory: cgroup v2's cpu.max, or cgroup v1's pair of files.
std::optional<std::size_t> quota_in(const std::filesystem::path& group) {
  if (auto n = processors_of_cpu_max(read_small(group / "cpu.max"))) return n;
  const std::string quota = read_small(group / "cpu.cfs_quota_us");
  const std::string period = read_small(group / "cpu.cfs_period_us");
  // cgroup v1 writes a quota of -1 for "no limit".
  if (quota.empty() || period.empty() || quota.starts_with('-')) return std::nullopt;
  return processors_of_cpu_max(quota + " " + period);
}

// The smallest quota of this process's control group and those above it, under the v2 hierarchy
// or the v1 "cpu" controller's.
std::optional<std::size_t> quota_processors() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::optional<std::size_t> least;
  while (std::getline(groups, line)) {
    // "hierarchy:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // The added commas make ",cpu," match a whole name: "cpu,cpuacct" matches, "cpuset" does not.
    // A v2 line ("0::/path") has no controllers and becomes ",,".
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::filesystem::path root;
    if (controllers == ",,") {
      root = "/sys/fs/cgroup";
    } else if (controllers.find(",cpu,") != std::string::npos) {
      root = "/sys/fs/cgroup/cpu";
    } else {
      continue;
    }
    // Appending an absolute path would replace `root`, so the leading slash is dropped.
    const std::filesystem::path below = std::filesystem::path(line.substr(second + 1)).relative_path();
    std::filesystem::path group = below.empty() ? root : root / below;
    for (;;) {
      if (auto n = quota_in(group)) least = least ? std::min(*least, *n) : *n;
      // Tested after the read, so the root's own quota counts too: for /a/b the walk reads
      // root/a/b, root/a, then root.
      if (group == root || !group.has_parent_path() || group.parent_path() == group) break;
      group = group.parent_path();
    }
  }
  return least;
}

}  // namespace

std::optional<std::size_t> processors_of_cpu_max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  std::string_view period_text = text.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  unsigned long long quota = 0, period = 0;
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  // "max" is no number, so it ends here as no quota.
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size()) return std::nullopt;
  if (p.ec != std::errc{} || p.ptr != period_text.data() + period_text.size() || period == 0)
    return std::nullopt;
  // Rounds up: 250000 over 100000 gives 349999 / 100000 = 3. A quota of 0 would give 0 and is
  // raised to 1.
  return static_cast<std::size_t>(std::max<unsigned long long>(1, (quota + period - 1) / period));
}

std::size_t usable_processors() {
  const std::size_t affinity = affinity_processors();
  const std::optional<std::size_t> quota = quota_processors();
  return std::max<std::size_t>(1, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace base
