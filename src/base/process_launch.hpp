// Starting a child with fork and exec. Used by ChildProcess (process.hpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base::process_launch {

struct LaunchRequest {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;  // names left out, applied before `env`
  bool inherit_env = true;              // false: the child's environment is `env` alone
  // The child's standard input, output and error: a descriptor to install, or none
  // (-1) to keep this process's.
  std::array<int, 3> stdio{-1, -1, -1};
  // SIGKILL to the child when the spawning thread's process ends.
  bool die_with_parent = true;
  // With die_with_parent: SIGKILL to the child's whole process group when this process ends. The
  // child forked is then a warden that leads the group, runs the program as its own child, ends as
  // the program ended, and kills the group when the parent's death signal reaches it first.
  bool group_dies_with_parent = false;
  // Set in the child before the exec: the bytes of its data segment, heap and private writable
  // mappings (RLIMIT_DATA), so that an allocation past it fails there; none: inherited.
  std::optional<std::uint64_t> data_limit;
  // Set in the child before the exec, soft and hard alike: the bytes its main stack may grow to.
  std::optional<std::uint64_t> stack_limit;
  bool core_dumps = true;  // false: RLIMIT_CORE 0, a crash leaves no core file
  // Set in the child before the exec: no new privileges, then this Landlock rule set; -1: neither.
  int landlock_ruleset = -1;
};

struct Launched {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// The child's environment: this process's (or nothing, when `inherit` is false) without the names in
// `removals`, with `additions` set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                           const std::vector<std::string>& removals = {},
                                           bool inherit = true);

// The file a bare program name stands for: the first executable regular file of that
// name in an absolute directory of `path_value` (colon-separated).
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_value);

// Forks, prepares the child (own process group, SIGKILL when this thread's process
// dies unless the request says otherwise, standard streams, working directory, every other descriptor closed
// on exec, default signal handling) and executes the program. A failure before or at the exec is reported
// back through a close-on-exec pipe and answered as an error, after the failed child has been reaped.
Result<Launched> launch(const LaunchRequest& request);

}  // namespace base::process_launch
