// Runs one hook once: its program as a child process with a reduced environment, the event's JSON
// payload on its standard input, its standard output collected under a size cap and a time limit,
// and that output read as a HookOutput. The only place hook processes are started.
//
// A run never fails: a hook that cannot start (warning "钩子进程启动失败：…"), outlives its limit
// (its whole process group is killed; warning "钩子超时被终止") or prints nothing usable gives the
// empty output. Warnings come from the plug-in hooks module with the fields `plugin` and `event`.
//
// The payload is written by a task of its own while the output is read, and the limit covers the
// whole run, so a hook that never reads its input still ends at its limit. Standard error goes to
// the null device; the exit status is never looked at.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/hooks/hook_output.hpp"
#include "agent/app/hooks/runnable_hook.hpp"
#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The variables copied from this process's environment when set, names compared exactly.
inline constexpr std::array<std::string_view, 12> kHookEnvAllowList = {
    "TMP",    "TEMP",    "PATH",    "Path",       "HOME",       "LANG",
    "LC_ALL", "COMSPEC", "ComSpec", "SYSTEMROOT", "SystemRoot", "USERPROFILE",
};

inline constexpr std::size_t kHookReadChunk = 8192;
inline constexpr std::size_t kHookOutputCap = 1048576;

// Standard output as it is kept: a chunk that would take the total past the cap is dropped whole;
// a later, smaller one that fits is kept.
class HookOutputCollector {
 public:
  void append(base::ByteView chunk);
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The child's whole environment: the allowed variables that are set, then the hook's own in key
// order (replacing a copied one of the same name).
std::vector<std::pair<std::string, std::string>> hook_environment(const HookSpec& hook);

// The time limit runs from the start; a limit that cannot be added to the current time means none.
boost::asio::awaitable<HookOutput> run_hook_process(std::chrono::milliseconds limit, HookSpec hook,
                                                    base::Json payload);

}  // namespace agent::app
