// A connector hub with an event bus on a runtime, the npm MCP servers of tests/fakes/mcp, and
// waits for the hub's status events.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/sessions/event_bus.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "mcp_hub_rig.hpp"
#include "support/process_group.hpp"

namespace agent::app::hub_test {

using StatusEvent = EventKind::McpStatusChanged;

inline std::string node_program() { return TV_HUB_NODE_PROGRAM; }
inline std::filesystem::path npm_fixtures() { return TV_HUB_MCP_FIXTURES_DIR; }
inline std::string everything_script() {
  return (npm_fixtures() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string sdk_fixture_script() { return (npm_fixtures() / "sdk_fixture.mjs").string(); }

#define TV_HUB_REQUIRE_NPM_SERVERS()                                                      \
  do {                                                                                    \
    if (!std::filesystem::exists(agent::app::hub_test::npm_fixtures() /                   \
                                 "node_modules/@modelcontextprotocol/server-everything")) \
      FAIL() << "run `npm ci` in tests/fakes/mcp (scripts/run-tests.sh does)";            \
  } while (0)

struct ConnectRig : HubRig {
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  EventBus bus{runtime.executor()};
  BusReceiver receiver = bus.subscribe();

  ConnectRig() { hub->set_event_bus(bus); }
  // The hub's sessions live on the runtime: they go first.
  ~ConnectRig() { hub.reset(); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future).get();
  }

  // The next status event of the connector with that status word, skipping others; nothing when
  // none comes within 30 s.
  std::optional<StatusEvent> wait_status(const std::string& name, const std::string& status) {
    return run(next_status(receiver, name, status));
  }

  // The status words announced so far and not yet read, in order.
  std::vector<std::string> drained_statuses(const std::string& name) {
    std::vector<std::string> words;
    while (auto item = receiver.try_receive()) {
      const auto* message = std::get_if<0>(&*item);
      if (!message) continue;
      if (const auto* changed = std::get_if<StatusEvent>(&message->event.kind);
          changed && changed->name == name)
        words.push_back(changed->status);
    }
    return words;
  }

  static boost::asio::awaitable<std::optional<StatusEvent>> next_status(BusReceiver& rx, std::string name,
                                                                        std::string status) {
    while (true) {
      auto item = co_await base::with_timeout(rx.receive(), std::chrono::seconds(90));
      if (!item || !*item) co_return std::nullopt;
      const auto* message = std::get_if<0>(&**item);
      if (!message) continue;
      const auto* changed = std::get_if<StatusEvent>(&message->event.kind);
      if (changed && changed->name == name && changed->status == status) co_return *changed;
    }
  }
};

// The server process id of the connector's live session (stdio), 0 when there is none.
inline int server_pid_of(const McpHub& hub, std::string_view name) {
  auto state = hub.connector_state(name);
  if (!state || !state->client) return 0;
  auto* connection = dynamic_cast<mcp::McpConnection*>(state->client.get());
  return connection ? connection->server_pid() : 0;
}

using test_support::group_ends;

}  // namespace agent::app::hub_test
