// The connector hub's pending browser and cookie log-ins, by connector name, behind "logins lock":
// at most one per connector, a newer one replacing the older. A log-in leaves the table once — by
// its completion (found by its state), its cancellation or its time-out — so two of them never both
// act on it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/mcp/mcp_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// A log-in that finishes an installation (`entry_install`: a market connector entry) or registers
// or renews a package's connectors: the connector's configuration at the start and the caller's
// context, which lists the package's http connectors under "gated_servers".
struct PendingEntryLogin {
  mcp::McpServerEntry entry;
  base::Json context;
  bool entry_install = false;
};

// The cookie log-in of a connector already configured.
struct PendingCookieLogin {};

using PendingLoginKind = std::variant<PendingEntryLogin, PendingCookieLogin>;

struct PendingLogin {
  std::string state;
  std::uint64_t created_at = 0;  // whole seconds since 1970, 0 for a clock set earlier
  PendingLoginKind kind;
};

class BrowserLoginTable {
 public:
  // Replaces (and drops) the connector's earlier pending log-in.
  void insert(const std::string& connector, PendingLogin login);
  // False when the connector had none.
  bool remove(std::string_view connector);
  // Takes out the connector's log-in only while it is still the one of `state`.
  bool take_if_state(std::string_view connector, std::string_view state);
  // Takes out the log-in whose state is `state`, with its connector; none for an empty state.
  std::optional<std::pair<std::string, PendingLogin>> take_by_state(std::string_view state);
  std::optional<PendingLogin> find(std::string_view connector) const;

 private:
  mutable std::mutex logins_lock_;  // "logins lock"
  std::map<std::string, PendingLogin, std::less<>> logins_;
};

}  // namespace agent::app
