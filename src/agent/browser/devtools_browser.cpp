/*
 * Starts a headless browser on a fresh profile and learns its DevTools address from its standard
 * error. One StderrLines object is read first by the timed URL search and then by a detached drain
 * task, one after the other and never both at once. The returned DevtoolsBrowser holds the process
 * and its files, and close_devtools_browser ends both.
 */
#include "agent/browser/devtools_browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "agent/browser/cdp_client.hpp"
#include "agent/tools/proc_runner.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace devtools_browser_detail {

namespace asio = boost::asio;

// Lines of the browser's standard error; shared by the URL wait and the drain task.
struct StderrLines {
  StderrLines(asio::any_io_executor executor, int fd) : stream(executor, fd) {
    buffer.reserve(kStderrLineBuffer);
  }
  asio::posix::stream_descriptor stream;
  std::string buffer;

  // The next line without its LF (and a CR before it); nothing at the end of the stream, on a read
  // error or on a line that is not UTF-8.
  asio::awaitable<std::optional<std::string>> next_line() {
    // The read may fetch more than one line, and the surplus stays in the buffer for the next
    // call. With "ab\r\ncd" buffered n is 4: the line becomes "ab" and "cd" remains. A last line
    // without LF is not returned.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (line.ends_with('\r')) line.pop_back();
    if (!base::is_valid_utf8(line)) co_return std::nullopt;
    co_return line;
  }
};

// An empty optional means the stream gave out before a URL appeared, which lets the caller tell
// that from a timeout.
asio::awaitable<base::Result<std::optional<std::string>>> find_url(std::shared_ptr<StderrLines> lines) {
  for (;;) {
    auto line = co_await lines->next_line();
    if (!line) co_return std::optional<std::string>{};
    if (auto url = devtools_ws_url_in_line(*line)) co_return url;
  }
}

// Keeps the pipe from filling up, which would block the browser on its next write to standard
// error.
asio::awaitable<void> drain(std::shared_ptr<StderrLines> lines) {
  for (;;) {
    auto line = co_await lines->next_line();
    if (!line) break;
  }
}

}  // namespace devtools_browser_detail

namespace dbd = devtools_browser_detail;

boost::asio::awaitable<base::Result<DevtoolsBrowser>> launch_devtools_browser(
    std::vector<std::string> extra, std::chrono::steady_clock::duration url_wait) {
  auto chrome = find_chrome();
  if (!chrome) co_return base::fail(kNoChrome);
  auto profile = temp_profile_dir();
  if (!profile) co_return base::fail("Chrome 启动失败：" + profile.error().message);
  BrowserCallFiles files(std::move(*profile));
  // Port 0 lets the browser choose a free port, so the address is known only once it has been
  // printed.
  extra.push_back("--remote-debugging-port=0");
  // Gives the client a page to attach to without any network request before the guards are on.
  extra.push_back("about:blank");
  base::SpawnOptions options;
  options.argv.push_back(chrome->string());
  for (std::string& arg : headless_chrome_args(files.profile(), extra))
    options.argv.push_back(std::move(arg));
  options.env_remove = child_env_secrets();
  options.env = browser_env(files.profile());
  options.stderr_mode = base::StdioMode::Pipe;
  auto child = base::ChildProcess::spawn(options);
  if (!child) co_return base::fail("Chrome 启动失败：" + child.error().message);
  DevtoolsBrowser browser{std::move(files), std::move(*child), {}};
  auto fd = browser.child.take_stderr();
  if (!fd) co_return base::fail("无 stderr 管道");
  auto executor = co_await boost::asio::this_coro::executor;
  // release gives up the descriptor, so the stream alone owns it and closes it.
  auto lines = std::make_shared<dbd::StderrLines>(executor, fd.release());
  auto url = co_await base::with_timeout(dbd::find_url(lines), url_wait);
  if (!url || !*url) {
    // The process is already running here, so it has to be stopped before the failure is returned.
    co_await close_devtools_browser(browser);
    co_return base::fail(!url ? "等 CDP ws 超时" : "未从 Chrome stderr 解析到 ws url");
  }
  browser.ws_url = std::move(**url);
  // Started only after the search has ended, since two reads on the same buffer would clash.
  base::spawn_detached(executor, "devtools stderr drain", dbd::drain(std::move(lines)));
  co_return browser;
}

boost::asio::awaitable<void> close_devtools_browser(DevtoolsBrowser& browser) {
  // The process goes first, as a running browser could still write into the profile being removed.
  co_await stop_browser(browser.child);
  browser.files.remove();
}

}  // namespace agent
