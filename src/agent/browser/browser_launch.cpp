#include "agent/browser/browser_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agent/tools/proc_runner.hpp"
#include "agent/web/page_body.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/process_launch.hpp"
#include "base/stored_file.hpp"

namespace agent {

namespace browser_launch_detail {

namespace asio = boost::asio;

inline constexpr base::Logger kLog{"zel_agent_net::browser"};

std::atomic<std::uint64_t> profile_counter{0};

constexpr int kProfileAttempts = 1000;

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace browser_launch_detail

namespace bld = browser_launch_detail;

boost::asio::awaitable<void> browser_sleep(std::chrono::steady_clock::duration span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::optional<std::filesystem::path> find_chrome() {
  if (const char* value = std::getenv("ZEL_AGENT_CHROME"); value && *value) {
    std::error_code ec;
    const auto status = std::filesystem::status(value, ec);
    if (!ec && std::filesystem::exists(status)) return std::filesystem::path(value);
  }
  const char* path_value = std::getenv("PATH");
  if (!path_value) return std::nullopt;
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
    if (auto found = base::process_launch::find_in_path(name, path_value))
      return std::filesystem::path(*found);
  return std::nullopt;
}

base::Result<std::filesystem::path> temp_profile_dir() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail(ec.message());
  int error = 0;
  for (int attempt = 0; attempt < bld::kProfileAttempts; ++attempt) {
    const std::uint64_t n = bld::profile_counter.fetch_add(1);
    std::filesystem::path candidate =
        dir / ("zel-agent-hchrome-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    error = errno;
    if (error != EEXIST) break;
  }
  return base::fail(base::os_error_text(error));
}

std::vector<std::string> headless_chrome_args(const std::filesystem::path& profile,
                                              const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--headless", "--disable-gpu"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"})
    args.push_back(flag);
  args.push_back("--user-data-dir=" + base::lossy_utf8(base::as_bytes(profile.native())));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> strict_proxy_args(std::uint16_t port) {
  return {"--proxy-server=socks5://127.0.0.1:" + std::to_string(port), "--proxy-bypass-list=<-loopback>",
          "--disable-quic"};
}

std::vector<std::pair<std::string, std::string>> browser_env(const std::filesystem::path& profile) {
  if (profile.empty()) return {};
  return {{"TMPDIR", profile.string()}};
}

std::filesystem::path profile_of(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--user-data-dir=";
  for (const std::string& arg : args)
    if (arg.starts_with(kFlag)) return arg.substr(kFlag.size());
  return {};
}

base::Result<base::ChildProcess> spawn_headless(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const base::OutputLog* output) {
  base::SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_remove = child_env_secrets();
  options.env = browser_env(profile_of(args));
  options.stdout_mode = output ? base::StdioMode::Log : base::StdioMode::Null;
  options.stdout_log = output;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return base::fail("Chrome 启动失败：" + child.error().message);
  return child;
}

boost::asio::awaitable<void> stop_browser(base::ChildProcess& child) {
  (void)co_await child.terminate(kBrowserTerminateGrace);
}

boost::asio::awaitable<bool> wait_for_output_file(std::filesystem::path path, base::ChildProcess& child,
                                                  std::uint64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool complete = false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    const bool exited = status && status->has_value();
    const std::uint64_t size = bld::file_size_or_zero(path);
    if (size > 0) {
      co_await browser_sleep(kOutputSettle);
      std::error_code ec;
      const auto again = std::filesystem::file_size(path, ec);
      if (!ec && again == size) {
        complete = true;
        break;
      }
    }
    if (exited) {
      complete = size > 0;
      break;
    }
    co_await browser_sleep(kOutputPollPeriod);
  }
  co_await stop_browser(child);
  co_return complete;
}

std::string read_capped_text(const std::filesystem::path& path, std::size_t limit) {
  auto head = base::read_stored_file_head(path, limit);
  if (!head || !*head) return {};
  return base::lossy_utf8(base::as_bytes((*head)->bytes));
}

boost::asio::awaitable<RenderOutcome> resolve_render_url(const net::Url& url, const NetGuard& guard) {
  if (url.scheme != "http" && url.scheme != "https") co_return RenderUrl{url.href()};
  auto client = net_http_client(co_await boost::asio::this_coro::executor, kRenderPrefetchTimeoutMs);
  auto current = co_await guard.admit(url.href());
  if (!current) co_return RefuseRender{current.error().message};
  for (int hops = 0;; ++hops) {
    if (hops == kRenderMaxRequests) co_return RefuseRender{"重定向超过 5 跳仍未定局（深链可疑，已拒绝渲染）"};
    net::HttpExchange exchange = client->open_get(*current);
    auto head = co_await read_head(exchange);
    if (!head) {
      const std::string href = current->url.href();
      if (!guard.allow_private()) co_return RefuseRender{"预取 " + href + " 失败：" + head.error().message};
      bld::kLog.warn("render pre-fetch failed", {{"url", href}, {"error", head.error().message}});
      co_return KeepUrl{};
    }
    std::optional<std::string> location;
    if (head->status >= 300 && head->status <= 399) location = printable_header(head->headers, "location");
    if (!location) co_return RenderUrl{current->url.href()};
    auto next = net::parse_url(*location);
    if (!next) next = net::parse_url(*location, &current->url);
    if (!next) co_return RefuseRender{"非法重定向 Location " + *location + ": " + next.error().message};
    auto admitted = co_await guard.admit(next->href());
    if (!admitted) co_return RefuseRender{admitted.error().message};
    current = std::move(admitted);
  }
}

BrowserCallFiles::BrowserCallFiles(BrowserCallFiles&& other) noexcept
    : profile_(std::exchange(other.profile_, {})), side_file_(std::exchange(other.side_file_, {})) {}

BrowserCallFiles& BrowserCallFiles::operator=(BrowserCallFiles&& other) noexcept {
  if (this != &other) {
    remove();
    profile_ = std::exchange(other.profile_, {});
    side_file_ = std::exchange(other.side_file_, {});
  }
  return *this;
}

void BrowserCallFiles::remove() {
  std::error_code ec;
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  if (!side_file_.empty()) std::filesystem::remove(side_file_, ec);
  profile_.clear();
  side_file_.clear();
}

}  // namespace agent
