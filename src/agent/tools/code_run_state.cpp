#include "agent/tools/code_run_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/tools/proc_runner.hpp"
#include "base/background.hpp"
#include "base/process.hpp"

namespace agent::code_run_state_detail {

namespace asio = boost::asio;

std::mutex g_python_lock;  // guards g_python_command
std::optional<std::string> g_python_command;

// Does `candidate --version` exit 0 within the probe limit?
asio::awaitable<bool> probe(const std::string& candidate) {
  base::SpawnOptions options;
  options.argv = {candidate, "--version"};
  options.env_remove = child_env_secrets();
  auto child = base::ChildProcess::spawn(options);
  if (!child) co_return false;
  auto ended = co_await base::with_timeout(child->async_wait(), kPythonProbeLimit);
  if (!ended) {
    (void)child->kill_group();
    (void)co_await child->async_wait();
    co_return false;
  }
  co_return ended->success();
}

}  // namespace agent::code_run_state_detail

namespace agent {

namespace asio = boost::asio;
namespace crd = code_run_state_detail;

std::vector<KernelKey> idle_kernel_keys(const KernelTable& table, std::chrono::steady_clock::time_point now) {
  std::vector<KernelKey> keys;
  for (const auto& [key, kernel] : table) {
    const auto last = kernel->last_used();
    const auto elapsed = now > last ? now - last : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kKernelIdleLimit) keys.push_back(key);
  }
  return keys;
}

asio::awaitable<std::optional<std::string>> python_command() {
  {
    std::lock_guard guard(crd::g_python_lock);
    if (crd::g_python_command) co_return crd::g_python_command;
  }
  for (const char* candidate : {"python", "python3"}) {
    if (co_await crd::probe(candidate)) {
      std::lock_guard guard(crd::g_python_lock);
      crd::g_python_command = candidate;
      co_return std::string(candidate);
    }
  }
  co_return std::nullopt;
}

CodeRunState::CodeRunState(Options options)
    : clock_(options.clock ? std::move(options.clock) : KernelClock(&std::chrono::steady_clock::now)),
      sweep_period_(options.sweep_period) {}

std::shared_ptr<CodeRunState> code_run_state_new(CodeRunState::Options options) {
  return std::shared_ptr<CodeRunState>(new CodeRunState(std::move(options)));
}

asio::awaitable<base::Result<CodeRunState::Acquired>> code_run_kernel_acquire(
    std::shared_ptr<CodeRunState> state, std::string session_id, KernelLanguage language,
    std::filesystem::path work_dir) {
  auto executor = co_await asio::this_coro::executor;
  state->start_sweep(executor);
  const KernelKey key{std::move(session_id), language};
  {
    std::lock_guard guard(state->kernels_lock_);
    if (auto it = state->kernels_.find(key); it != state->kernels_.end() && !it->second->dead()) {
      kernel_touch(*it->second);
      co_return CodeRunState::Acquired{it->second, std::nullopt};
    }
  }
  {
    // Eviction of the least recently used, dead ones and other sessions' included.
    std::lock_guard guard(state->kernels_lock_);
    if (state->kernels_.size() >= kMaxKernels) {
      auto oldest = state->kernels_.begin();
      for (auto it = state->kernels_.begin(); it != state->kernels_.end(); ++it) {
        if (it->second->last_used() < oldest->second->last_used()) oldest = it;
      }
      kernel_shutdown(*oldest->second);
      state->kernels_.erase(oldest);
    }
  }
  std::shared_ptr<CodeKernel> previous;
  {
    std::lock_guard guard(state->kernels_lock_);
    if (auto it = state->kernels_.find(key); it != state->kernels_.end()) {
      previous = std::move(it->second);
      state->kernels_.erase(it);
    }
  }
  if (previous) kernel_shutdown(*previous);
  previous.reset();

  std::string command = "node";
  if (language == KernelLanguage::Python) {
    auto found = co_await python_command();
    if (!found) {
      co_return base::fail(
          "未找到可用的 python 解释器（本机未安装或不在 PATH）。code_run 的 python 语言面需要 Python 3；node "
          "语言面不受影响");
    }
    command = *found;
  }
  auto kernel = code_run_kernel_spawn({language, std::move(work_dir), command, state->clock_}, executor);
  if (!kernel) co_return base::fail(std::move(kernel.error()));
  {
    std::lock_guard guard(state->kernels_lock_);
    auto& slot = state->kernels_[key];
    // A kernel that a racing acquisition put here meanwhile ends now rather than running unseen.
    if (slot) previous = std::move(slot);
    slot = *kernel;
  }
  if (previous) kernel_shutdown(*previous);
  bool seen_before = false;
  {
    std::lock_guard guard(state->seen_lock_);
    seen_before = !state->seen_.insert(key).second;
  }
  CodeRunState::Acquired acquired{std::move(*kernel), std::nullopt};
  if (seen_before) acquired.notice = kKernelRestarted;
  co_return acquired;
}

void CodeRunState::start_sweep(const base::Executor& executor) {
  std::call_once(sweep_started_,
                 [&] { base::spawn_detached(executor, "kernel reaper", kernel_reaper(shared_from_this())); });
}

void CodeRunState::remove(const KernelKey& key) {
  std::lock_guard guard(kernels_lock_);
  auto it = kernels_.find(key);
  if (it == kernels_.end()) return;
  kernel_shutdown(*it->second);
  kernels_.erase(it);
}

void CodeRunState::kill_all() {
  KernelTable taken;
  {
    std::lock_guard guard(kernels_lock_);
    taken.swap(kernels_);
  }
  for (auto& [key, kernel] : taken) kernel_shutdown(*kernel);
}

void CodeRunState::reap_idle() {
  std::vector<std::shared_ptr<CodeKernel>> idle;
  {
    std::lock_guard guard(kernels_lock_);
    for (const KernelKey& key : idle_kernel_keys(kernels_, clock_())) {
      auto it = kernels_.find(key);
      idle.push_back(std::move(it->second));
      kernels_.erase(it);
    }
  }
  for (auto& kernel : idle) kernel_shutdown(*kernel);
}

std::size_t CodeRunState::size() const {
  std::lock_guard guard(kernels_lock_);
  return kernels_.size();
}

std::shared_ptr<CodeKernel> CodeRunState::find(const KernelKey& key) const {
  std::lock_guard guard(kernels_lock_);
  auto it = kernels_.find(key);
  return it == kernels_.end() ? nullptr : it->second;
}

asio::awaitable<void> kernel_reaper(std::shared_ptr<CodeRunState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(state->sweep_period_);
    co_await timer.async_wait(asio::use_awaitable);
    state->reap_idle();
  }
}

}  // namespace agent
