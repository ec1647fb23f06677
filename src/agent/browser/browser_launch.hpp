// Finding and starting the local browser for one tool call, and the one-shot run that writes one
// output file (the page's DOM, or a screenshot).
//
// Every call owns a fresh profile directory, made here with mode 0700 under a name of its own
// ("zel-agent-hchrome-<pid>-<n>" in the temporary directory; a name already taken is skipped), and
// removes it when the browser has ended; BrowserCallFiles removes it (and a DOM file beside it)
// also when the call is dropped half-way. The browser runs without a shell, with the process
// layer's scrubbed environment, in its own process group that dies with its handle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/web/net_guard.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace agent {

inline constexpr const char* kNoChrome = "未找到本机 Chrome/Chromium（可设 env ZEL_AGENT_CHROME 指定）";
inline constexpr std::uint64_t kRenderPrefetchTimeoutMs = 5000;
inline constexpr int kRenderMaxRequests = 5;
inline constexpr std::chrono::milliseconds kOutputPollPeriod{120};
inline constexpr std::chrono::milliseconds kOutputSettle{150};
// Grace between the termination request and the kill of a browser that does not end.
inline constexpr std::chrono::seconds kBrowserTerminateGrace{5};

// ZEL_AGENT_CHROME when it names an existing path; else the first of chromium, chromium-browser,
// google-chrome, google-chrome-stable and microsoft-edge found on PATH. Searched on every call.
std::optional<std::filesystem::path> find_chrome();

// Creates the next free profile directory (mode 0700) and answers its path; the system's error
// text when none can be made.
base::Result<std::filesystem::path> temp_profile_dir();

// The common headless command line: the quiet headless flags, "--no-sandbox" only when this
// process runs as root (where Chromium refuses to start otherwise), the user-data directory, then
// `extra` in order.
std::vector<std::string> headless_chrome_args(const std::filesystem::path& profile,
                                              const std::vector<std::string>& extra);

// The flags that send every request of the browser, loopback included, through the SOCKS5 guard
// listening on 127.0.0.1:`port`, and keep QUIC (which a SOCKS5 proxy cannot carry) off.
std::vector<std::string> strict_proxy_args(std::uint16_t port);

// The browser's own temporary files (its singleton socket and the like) go into the profile
// directory, so they leave with it whatever way the browser ends.
std::vector<std::pair<std::string, std::string>> browser_env(const std::filesystem::path& profile);
// The directory of the "--user-data-dir=" argument; empty when there is none.
std::filesystem::path profile_of(const std::vector<std::string>& args);

// Starts `program` with `args`, standard output into `output` (or discarded), standard error
// discarded. "Chrome 启动失败：" and the system's error text when it cannot be started.
base::Result<base::ChildProcess> spawn_headless(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const base::OutputLog* output);

// Polls the file's size every 120 ms until it is not empty and has kept its size for 150 ms (true),
// the child has exited without that (true only when the file is not empty), or the time-out has
// passed (false). The child is terminated and reaped in every case.
boost::asio::awaitable<bool> wait_for_output_file(std::filesystem::path path, base::ChildProcess& child,
                                                  std::uint64_t timeout_ms);

// At most `limit` bytes of the file as UTF-8 (invalid sequences as U+FFFD); empty when it cannot be
// opened.
std::string read_capped_text(const std::filesystem::path& path, std::size_t limit);

// What resolve_render_url answers.
struct RenderUrl {
  std::string url;
};
struct KeepUrl {};
struct RefuseRender {
  std::string message;
};
using RenderOutcome = std::variant<RenderUrl, KeepUrl, RefuseRender>;

// Follows the page's redirects ahead of the browser (at most five request heads, no bodies), each
// landing URL through `guard`. Non-http(s) URLs are rendered as they are. A failed request refuses
// in strict mode and, with private access allowed, is logged and answers keep.
boost::asio::awaitable<RenderOutcome> resolve_render_url(const net::Url& url, const NetGuard& guard);

// The temporary files of one call: the profile directory and an optional file beside it. Removed
// when the owner calls remove() or is destroyed, so a dropped call leaves nothing behind.
class BrowserCallFiles {
 public:
  BrowserCallFiles() = default;
  explicit BrowserCallFiles(std::filesystem::path profile) : profile_(std::move(profile)) {}
  BrowserCallFiles(BrowserCallFiles&& other) noexcept;
  BrowserCallFiles& operator=(BrowserCallFiles&& other) noexcept;
  ~BrowserCallFiles() { remove(); }

  const std::filesystem::path& profile() const { return profile_; }
  void set_side_file(std::filesystem::path path) { side_file_ = std::move(path); }
  // Errors are ignored.
  void remove();

 private:
  std::filesystem::path profile_;
  std::filesystem::path side_file_;
};

// Waits for `span` on the calling coroutine's executor (ends early, by an exception, when cancelled).
boost::asio::awaitable<void> browser_sleep(std::chrono::steady_clock::duration span);

// Ends the browser: a termination request, a kill after the grace, and the wait for its end.
// Errors are ignored.
boost::asio::awaitable<void> stop_browser(base::ChildProcess& child);

}  // namespace agent
