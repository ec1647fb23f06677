// The code_run tool's kernel pool: at most one live kernel per session and language, at most 16
// kernels (the least recently used goes first), an idle sweep every 60 s that closes kernels idle
// for 600 s or more, and code_run_kill_all for the logout.
//
// Lock order: "kernels lock" before any kernel's own locks; "seen lock" alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/tools/code_kernel.hpp"

namespace agent {

struct KernelKey {
  std::string session_id;
  KernelLanguage language = KernelLanguage::Node;
  bool operator==(const KernelKey&) const = default;
  auto operator<=>(const KernelKey&) const = default;
};

struct KernelKeyHash {
  std::size_t operator()(const KernelKey& key) const {
    return std::hash<std::string>()(key.session_id) ^
           (static_cast<std::size_t>(key.language) * 0x9E3779B97F4A7C15ULL);
  }
};

using KernelTable = std::unordered_map<KernelKey, std::shared_ptr<CodeKernel>, KernelKeyHash>;

inline constexpr std::size_t kMaxKernels = 16;
inline constexpr std::chrono::seconds kKernelIdleLimit{600};
inline constexpr std::chrono::seconds kKernelSweepPeriod{60};
inline constexpr std::chrono::seconds kPythonProbeLimit{10};
inline constexpr const char* kKernelRestarted = "内核已重新启动，先前状态已丢失";

// The keys of the kernels whose last use lies `kKernelIdleLimit` or more (in whole seconds) before
// `now`; a last use in the future counts as none elapsed. The caller holds the table's lock.
std::vector<KernelKey> idle_kernel_keys(const KernelTable& table, std::chrono::steady_clock::time_point now);

class CodeRunState : public std::enable_shared_from_this<CodeRunState> {
 public:
  struct Options {
    KernelClock clock;  // steady_clock::now when empty; tests move time on
    std::chrono::steady_clock::duration sweep_period = kKernelSweepPeriod;
  };

  struct Acquired {
    std::shared_ptr<CodeKernel> kernel;
    std::optional<std::string> notice;  // a later kernel of a key seen before
  };

  // Takes the key's kernel out of the table and shuts it down (the key stays seen).
  void remove(const KernelKey& key);
  // Shuts every kernel down and empties the table; the pool stays usable.
  void kill_all();
  // One sweep: closes the kernels idle now.
  void reap_idle();

  std::size_t size() const;
  std::shared_ptr<CodeKernel> find(const KernelKey& key) const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  explicit CodeRunState(Options options);
  friend std::shared_ptr<CodeRunState> code_run_state_new(Options options);
  friend boost::asio::awaitable<base::Result<Acquired>> code_run_kernel_acquire(
      std::shared_ptr<CodeRunState> state, std::string session_id, KernelLanguage language,
      std::filesystem::path work_dir);
  void start_sweep(const base::Executor& executor);
  friend boost::asio::awaitable<void> kernel_reaper(std::shared_ptr<CodeRunState> state);

  KernelClock clock_;
  std::chrono::steady_clock::duration sweep_period_;
  mutable std::mutex kernels_lock_;  // "kernels lock"
  KernelTable kernels_;
  std::mutex seen_lock_;  // "seen lock"
  std::set<KernelKey> seen_;
  std::once_flag sweep_started_;
};

// An empty pool; its sweep starts with its first kernel.
std::shared_ptr<CodeRunState> code_run_state_new(CodeRunState::Options options = {});

// The session's live kernel of the language, or a new one (evicting the least recently used when the
// table is full; a dead kernel of the key is replaced). The first acquisition starts the idle sweep on
// the caller's executor.
boost::asio::awaitable<base::Result<CodeRunState::Acquired>> code_run_kernel_acquire(
    std::shared_ptr<CodeRunState> state, std::string session_id, KernelLanguage language,
    std::filesystem::path work_dir);

// The sweep task: every period, reap_idle. Runs as long as the runtime does.
boost::asio::awaitable<void> kernel_reaper(std::shared_ptr<CodeRunState> state);

inline void code_run_kill_all(CodeRunState& state) { state.kill_all(); }

// The Python interpreter: the command a probe found earlier in this process, else the first of
// "python" and "python3" whose "--version" exits 0 within 10 s (a candidate past that is killed
// with its group and counts as failed).
boost::asio::awaitable<std::optional<std::string>> python_command();

}  // namespace agent
