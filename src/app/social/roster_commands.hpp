// The user's roster and read markers at the home node: adding, changing and removing roster
// entries, and the list of read markers. The node owns both lists; nothing is kept here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::social {

inline constexpr std::chrono::milliseconds kRosterCallTimeout{10000};

struct RosterEntry {
  std::string id;
  std::string kind;
  std::string name;
  std::string handle;
  std::string remark;
};

// Only the members given are sent.
struct RosterChange {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> handle;
  std::optional<std::string> remark;
};

// The node's answer parsed as JSON (normally the stored entry); null when it is empty or no JSON.
boost::asio::awaitable<base::Result<base::Json>> roster_add(
    connection::ConnectionState& state, RosterEntry entry,
    std::chrono::milliseconds timeout = kRosterCallTimeout);
boost::asio::awaitable<base::Result<base::Json>> roster_update(
    connection::ConnectionState& state, RosterChange change,
    std::chrono::milliseconds timeout = kRosterCallTimeout);
boost::asio::awaitable<base::Status> roster_remove(connection::ConnectionState& state, std::string id,
                                                   std::chrono::milliseconds timeout = kRosterCallTimeout);

// [[conversation as 64 hexadecimal digits, read_up_to_ms], …] in the node's order; markers whose
// conversation is not 32 bytes long are left out.
boost::asio::awaitable<base::Result<base::Json>> read_list(
    connection::ConnectionState& state, std::chrono::milliseconds timeout = kRosterCallTimeout);

}  // namespace app::social
