#include "agent/app/hooks/hook_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace agent::app::hook_runner_detail {

namespace asio = boost::asio;

inline constexpr base::Logger kPluginHooksLog{"agent::app::plugin_hooks"};

// Writes the whole payload, then closes the input; a child that stops reading ends it quietly.
asio::awaitable<void> write_payload(std::shared_ptr<base::ChildProcess> child, std::string text) {
  (void)co_await child->write_stdin(base::as_bytes(text));
  child->close_stdin();
}

// Reads standard output to its end (or a read error), then waits for the child to exit.
asio::awaitable<std::string> output_then_exit(std::shared_ptr<base::ChildProcess> child) {
  HookOutputCollector collected;
  std::array<std::uint8_t, kHookReadChunk> buffer;
  while (true) {
    auto n = co_await child->read_stdout(buffer);
    if (!n || *n == 0) break;
    collected.append(base::ByteView(buffer.data(), *n));
  }
  (void)co_await child->async_wait();
  co_return collected.take();
}

// Whether `limit` from now is a time the steady clock can name.
bool reachable(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::duration::max() - Clock::now().time_since_epoch();
  return limit <= std::chrono::duration_cast<std::chrono::milliseconds>(room);
}

}  // namespace agent::app::hook_runner_detail

namespace agent::app {

namespace asio = boost::asio;

void HookOutputCollector::append(base::ByteView chunk) {
  if (bytes_.size() + chunk.size() > kHookOutputCap) return;
  bytes_.append(base::as_text(chunk));
}

std::vector<std::pair<std::string, std::string>> hook_environment(const HookSpec& hook) {
  std::vector<std::pair<std::string, std::string>> env;
  for (std::string_view name : kHookEnvAllowList) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.emplace_back(key, value);
  }
  for (const auto& [key, value] : hook.env) env.emplace_back(key, value);
  return env;
}

asio::awaitable<HookOutput> run_hook_process(std::chrono::milliseconds limit, HookSpec hook,
                                             base::Json payload) {
  using namespace hook_runner_detail;
  base::SpawnOptions options;
  options.argv.reserve(hook.args.size() + 1);
  options.argv.push_back(hook.program);
  options.argv.insert(options.argv.end(), hook.args.begin(), hook.args.end());
  options.env_base = base::EnvBase::Empty;
  options.env = hook_environment(hook);
  options.stdin_mode = base::StdioMode::Pipe;
  options.stdout_mode = base::StdioMode::Pipe;
  options.stderr_mode = base::StdioMode::Null;
  auto spawned = base::ChildProcess::spawn(options);
  if (!spawned) {
    kPluginHooksLog.warn("钩子进程启动失败：" + spawned.error().message,
                         {{"plugin", hook.plugin}, {"event", hook.event}});
    co_return HookOutput{};
  }
  auto child = std::make_shared<base::ChildProcess>(std::move(*spawned));
  const auto executor = co_await asio::this_coro::executor;
  base::spawn_detached(executor, "hook payload write", write_payload(child, base::write_json_value(payload)));

  std::string bytes;
  if (!reachable(limit)) {
    bytes = co_await output_then_exit(child);
  } else {
    auto finished = co_await base::with_timeout(output_then_exit(child), limit);
    if (!finished) {
      // The whole group goes, so what a shell hook started ends with it.
      (void)child->kill_group();
      kPluginHooksLog.warn("钩子超时被终止", {{"plugin", hook.plugin}, {"event", hook.event}});
      co_return HookOutput{};
    }
    bytes = std::move(*finished);
  }
  if (!base::is_valid_utf8(bytes)) co_return HookOutput{};
  co_return parse_hook_output(bytes);
}

}  // namespace agent::app
