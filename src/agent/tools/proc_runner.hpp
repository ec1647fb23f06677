// Running one program to completion for a tool: a time limit, the turn's cancel token, capped
// output, and the program's whole process group killed on time-out, cancel or abandonment.
//
// Every outcome is one JSON object, members in this order:
//   ended:      ok, exit_code, stdout, stderr, truncated, timed_out(false)
//   timed out:  ok(false), exit_code(null), stdout, stderr, timed_out(true), cancelled(false), note
//   cancelled:  ok(false), exit_code(null), stdout, stderr, timed_out(false), cancelled(true), note
//   not started / wait failed:  ok(false), error
// A program ended by a signal reads exit_code 128 + the signal's number.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/cancel_watch.hpp"
#include "agent/core/turn_scope.hpp"
#include "base/async_mutex.hpp"
#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace agent {

inline constexpr std::size_t kRunPermits = 16;             // programs in flight in the whole process
inline constexpr std::uint64_t kMaxRunTimeoutMs = 120000;  // the time-out is clamped to 1 .. this
inline constexpr std::size_t kRunOutputCap = 65536;        // bytes kept of each stream
inline constexpr std::size_t kRunReadChunk = 16384;

// Names of this process's environment that no tool child inherits: the model API keys and the
// gateway's upstream keys (every variable named VX_LLM_KEY_*), read from the environment each call.
std::vector<std::string> child_env_secrets();

// The time-out that the runs of one tool call share: each run may take what the runs before it
// left of `timeout_ms` (bounded like a run's own), counted from its start; the wait for a permit
// is not counted. A run that finds nothing left ends timed out without starting.
struct RunBudget {
  std::uint64_t timeout_ms = 30000;  // the whole, named in the time-out note
  std::chrono::steady_clock::duration used{};
};

struct ProcRunRequest {
  std::string program;  // a path, or a bare name looked up in PATH's absolute directories
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::uint64_t timeout_ms = 30000;
  std::optional<CancelToken> cancel;
  // Set in the child on top of the scrubbed environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Left out of the child's environment, beside the secrets.
  std::vector<std::string> env_remove;
  std::size_t output_cap = kRunOutputCap;  // bytes kept of each stream
  RunBudget* budget = nullptr;             // when set, bounds the run in place of timeout_ms
  // The Landlock rule set the program runs under (base/landlock.hpp; its descriptor stays open
  // until the run ends); -1: none.
  int landlock_ruleset = -1;
  // The program's whole process group, what it started included, ends when this process ends
  // (base/process.hpp), not the program alone.
  bool group_dies_with_parent = false;
};

// Waits for one of the process-wide permits (a wait the token can end), starts the program with
// stdin from /dev/null in its own process group, drains both pipes and waits for the exit, raced
// against the time-out and the cancel watch. A normal end leaves the group alone, so processes the
// program left running live on.
boost::asio::awaitable<base::Json> proc_run_with_timeout(ProcRunRequest request);

// The process-wide permits of proc_run_with_timeout; created on first use, never closed.
base::AsyncSemaphore& run_semaphore();

struct CappedText {
  std::string text;
  bool cut = false;  // the decoded text was longer than the cap
};

// The bytes as UTF-8, invalid sequences as U+FFFD, cut to the longest whole-character prefix of at
// most `cap` bytes.
CappedText decode_capped(base::ByteView bytes, std::size_t cap = kRunOutputCap);

// The longest prefix of valid UTF-8 `text` of at most `cap` bytes that ends on a character boundary.
std::string cut_utf8(std::string text, std::size_t cap, bool* cut = nullptr);

}  // namespace agent
