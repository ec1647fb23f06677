#include "agent/tools/proc_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/lossy_utf8.hpp"
#include "base/process.hpp"

extern char** environ;

namespace agent::proc_runner_detail {

namespace asio = boost::asio;

// What one drained stream kept, and how much arrived.
struct Capture {
  base::Bytes kept;
  std::uint64_t total = 0;
};

enum class Stream { Out, Err };

asio::awaitable<void> drain_capped(base::ChildProcess* child, Stream which, std::size_t cap, Capture* into) {
  std::array<std::uint8_t, kRunReadChunk> chunk;
  while (true) {
    // One co_await per statement: GCC 12 mis-destroys a conditional of two awaits.
    base::Result<std::size_t> n = 0;
    if (which == Stream::Out) {
      n = co_await child->read_stdout(chunk);
    } else {
      n = co_await child->read_stderr(chunk);
    }
    if (!n || *n == 0) co_return;  // end of stream, or a read error: what was kept stays
    into->total += *n;
    const std::size_t room = cap - std::min(cap, into->kept.size());
    const std::size_t take = std::min(room, *n);
    into->kept.insert(into->kept.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  }
}

// Both streams to their end, then the exit.
asio::awaitable<base::Result<base::ExitStatus>> timed_body(base::ChildProcess* child, std::size_t cap,
                                                           Capture* out, Capture* err) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, drain_capped(child, Stream::Out, cap, out), asio::deferred),
      asio::co_spawn(executor, drain_capped(child, Stream::Err, cap, err), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  co_return co_await child->async_wait();
}

// The permit, or nothing when the token was set first.
asio::awaitable<std::optional<base::AsyncPermit>> acquire_permit(const std::optional<CancelToken>& token) {
  return acquire_unless_cancelled(run_semaphore(), token);
}

base::Json killed_shape(bool timed_out, std::uint64_t timeout_ms, const Capture& out, const Capture& err,
                        std::size_t cap = kRunOutputCap) {
  base::Json result = base::Json::object();
  result["ok"] = false;
  result["exit_code"] = nullptr;
  result["stdout"] = decode_capped(out.kept, cap).text;
  result["stderr"] = decode_capped(err.kept, cap).text;
  result["timed_out"] = timed_out;
  result["cancelled"] = !timed_out;
  result["note"] =
      timed_out ? "超时（" + std::to_string(timeout_ms) + "ms）已终止" : std::string("用户中断，已终止命令");
  return result;
}

base::Json error_shape(std::string message) {
  base::Json result = base::Json::object();
  result["ok"] = false;
  result["error"] = std::move(message);
  return result;
}

// Adds the time since `started` to the budget when it goes.
struct Spend {
  RunBudget* budget;
  std::chrono::steady_clock::time_point started;
  ~Spend() {
    if (budget != nullptr) budget->used += std::chrono::steady_clock::now() - started;
  }
};

}  // namespace agent::proc_runner_detail

namespace agent {

namespace asio = boost::asio;
namespace prd = proc_runner_detail;

std::vector<std::string> child_env_secrets() {
  std::vector<std::string> names{"ZEL_AGENT_MODEL_API_KEY", "ZEL_AI_API_KEY", "DEEPSEEK_API_KEY"};
  constexpr std::string_view kGatewayKeyPrefix = "VX_LLM_KEY_";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kGatewayKeyPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

base::AsyncSemaphore& run_semaphore() {
  static base::AsyncSemaphore semaphore(kRunPermits);  // run 信号量永不 close
  return semaphore;
}

std::string cut_utf8(std::string text, std::size_t cap, bool* cut) {
  if (cut != nullptr) *cut = text.size() > cap;
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

CappedText decode_capped(base::ByteView bytes, std::size_t cap) {
  CappedText out;
  out.text = cut_utf8(base::lossy_utf8(bytes), cap, &out.cut);
  return out;
}

asio::awaitable<base::Json> proc_run_with_timeout(ProcRunRequest request) {
  std::optional<base::AsyncPermit> permit = co_await prd::acquire_permit(request.cancel);
  RunBudget* const budget = request.budget;
  const std::uint64_t timeout_ms =
      std::clamp<std::uint64_t>(budget ? budget->timeout_ms : request.timeout_ms, 1, kMaxRunTimeoutMs);
  if (!permit) co_return prd::killed_shape(false, timeout_ms, {}, {});
  std::chrono::steady_clock::duration limit = std::chrono::milliseconds(timeout_ms);
  if (budget != nullptr) {
    if (budget->used >= limit) co_return prd::killed_shape(true, timeout_ms, {}, {});
    limit -= budget->used;
  }
  const auto started = std::chrono::steady_clock::now();
  const prd::Spend spend{budget, started};  // what this run took goes to the budget however it ends

  base::SpawnOptions options;
  options.argv.reserve(request.args.size() + 1);
  options.argv.push_back(request.program);
  options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
  options.cwd = request.cwd;
  options.env_remove = child_env_secrets();
  options.env_remove.insert(options.env_remove.end(), request.env_remove.begin(), request.env_remove.end());
  options.env = std::move(request.env);
  options.stdin_mode = base::StdioMode::Null;
  options.stdout_mode = base::StdioMode::Pipe;
  options.stderr_mode = base::StdioMode::Pipe;
  options.landlock_ruleset = request.landlock_ruleset;
  options.group_dies_with_parent = request.group_dies_with_parent;
  // Bound: an abandoned run (this frame destroyed) kills the program's whole group.
  auto spawned = base::ChildProcess::spawn(options);
  if (!spawned) co_return prd::error_shape("启动 " + request.program + " 失败: " + spawned.error().message);
  base::ChildProcess child = std::move(*spawned);

  prd::Capture out;
  prd::Capture err;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, started + limit);
  auto [order, body_failure, ended, timer_error, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, prd::timed_body(&child, request.output_cap, &out, &err), asio::deferred),
          deadline.async_wait(asio::deferred),
          asio::co_spawn(executor, cancel_watch_or_never(request.cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);

  if (order[0] == 0 && !body_failure) {
    if (!ended) co_return prd::error_shape("等待进程失败: " + ended.error().message);
    const base::ExitStatus status = *ended;
    const int code = status.signal != 0 ? 128 + status.signal : status.code;
    const std::size_t cap = request.output_cap;
    const auto stdout_text = decode_capped(out.kept, cap);
    const auto stderr_text = decode_capped(err.kept, cap);
    base::Json result = base::Json::object();
    result["ok"] = code == 0;
    result["exit_code"] = code;
    result["stdout"] = stdout_text.text;
    result["stderr"] = stderr_text.text;
    result["truncated"] = out.total > cap || err.total > cap || stdout_text.cut || stderr_text.cut;
    result["timed_out"] = false;
    co_return result;
  }

  // Time-out or cancel (or this run's own caller gave up): the whole group goes, then the child is
  // reaped. Should this frame be cancelled meanwhile, the child's destructor reaps it.
  (void)child.kill_group();
  (void)co_await child.async_wait();
  const bool timed_out = order[0] == 1 && !timer_error;
  co_return prd::killed_shape(timed_out, timeout_ms, out, err, request.output_cap);
}

}  // namespace agent
