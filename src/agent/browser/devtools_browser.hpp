// A browser started for the DevTools protocol: headless with a port of the system's choosing,
// its WebSocket URL read from its standard error, the rest of that stream drained by a detached
// task until the browser ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "agent/browser/browser_launch.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace agent {

inline constexpr std::chrono::seconds kDevtoolsUrlWait{15};
inline constexpr std::size_t kStderrLineBuffer = 8192;

// Owned by the tool call that launched it. Dropping it kills the browser and then removes its
// profile (members end in reverse order).
struct DevtoolsBrowser {
  BrowserCallFiles files;
  base::ChildProcess child;
  std::string ws_url;
};

// find_chrome, a fresh profile, the headless flags with `extra` (the strict proxy flags, or none),
// "--remote-debugging-port=0" and "about:blank"; then the wait for the WebSocket URL.
boost::asio::awaitable<base::Result<DevtoolsBrowser>> launch_devtools_browser(
    std::vector<std::string> extra = {}, std::chrono::steady_clock::duration url_wait = kDevtoolsUrlWait);

// Terminates the browser, waits for its end and removes its profile directory; never fails.
boost::asio::awaitable<void> close_devtools_browser(DevtoolsBrowser& browser);

}  // namespace agent
