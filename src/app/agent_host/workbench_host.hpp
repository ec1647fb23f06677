// The agent host: at most one running workbench in the process (the agent application, its HTTP
// server on 127.0.0.1 and the forwarding of its session events to the window), started by the
// window's commands or by the autostart, and replaced by a restart.
//
// Starts are serialised by one start lock, held for a whole start: a start that arrives while
// another builds waits for it and then answers the status of the workbench that one started. The
// slot's own lock is held only to read or change the slot, never across a build, a bind or a
// shutdown. A restart empties the slot, stops the old server (it finishes the requests it serves
// and closes its port at once), awaits the old application's shutdown and starts anew.
//
// Everything here runs on the main runtime; the build runs where the builder puts it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_host/hosted_agent.hpp"
#include "app/agent_host/workbench_config.hpp"
#include "base/async_mutex.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace net {
class HttpServer;
}

namespace app::agent_host {

// Sends an event to every window; callable from any thread.
using EmitFn = std::function<void(std::string_view name, const base::Json& payload)>;

struct HostServices {
  boost::asio::any_io_executor executor;  // the main runtime: servers, handlers, forwarders
  DataDirFn data_dir;                     // the application data directory
  HostedAgentBuilder build;
  EmitFn emit;
  // Where the workbench bundle is; locate_workbench_ui unless a test says otherwise.
  std::function<std::optional<std::filesystem::path>(const WorkbenchConfig&)> locate_ui;
  boost::asio::any_io_executor blocking;  // the blocking workers: the attachment routes' file work
};

// The running application and the shim flag, for the commands that carry agent requests.
struct WorkbenchHandle {
  std::shared_ptr<HostedAgent> app;
  bool shim = false;
};

class WorkbenchHost {
 public:
  explicit WorkbenchHost(HostServices services);
  ~WorkbenchHost();
  WorkbenchHost(const WorkbenchHost&) = delete;
  WorkbenchHost& operator=(const WorkbenchHost&) = delete;

  // {"running":true,"port":…,"url":…} of the running workbench, started when none runs; the
  // start's text for the user on failure.
  boost::asio::awaitable<base::Result<base::Json>> start();
  // Stops what runs (if anything), awaits its application's shutdown, then starts.
  boost::asio::awaitable<base::Result<base::Json>> restart();
  // {"running","enabled"} and, while running, "port" and "url".
  boost::asio::awaitable<base::Json> status();
  // The running application, or "工作台未启动".
  boost::asio::awaitable<base::Result<WorkbenchHandle>> handle();
  // Hands a browser log-in's call-back link to the running application; false when none runs or it
  // took nothing.
  boost::asio::awaitable<bool> deliver_login_link(std::string link);
  // A start when the settings say `enabled` and `autostart`; a failure is only logged.
  boost::asio::awaitable<void> autostart();
  // At quit: the server stops and the application shuts down; the slot stays empty.
  boost::asio::awaitable<void> stop();

 private:
  struct Running;
  boost::asio::awaitable<base::Result<base::Json>> start_serialised();
  // Empties the slot and stops its server; the record taken, for its application's shutdown.
  boost::asio::awaitable<std::optional<std::shared_ptr<HostedAgent>>> take_running();

  const HostServices services_;
  base::AsyncMutex start_lock_;  // one start at a time, held across the whole start
  base::AsyncMutex slot_lock_;   // guards running_
  std::unique_ptr<Running> running_;
};

// The status of a start: {"running":true,"port":…,"url":…}.
base::Json workbench_start_status(std::uint16_t port, std::string_view token);

// Emits every bus message as "session_event" and a lag as "session_resync" with {}; ends when
// the bus closes, that is once the application is gone.
boost::asio::awaitable<void> forward_session_events(agent::app::BusReceiver receiver, EmitFn emit);

}  // namespace app::agent_host
