// The hub's live record of one connector: the names of its registered tools, the warnings of its
// last connection, its prompt templates, the error of its last failed attempt, the live session
// while connected, its tool count and its status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/mcp_session.hpp"

namespace agent::app {

// Stored as one byte; the names are the texts of events and views.
enum class ConnectorStatus : std::uint8_t {
  Disabled = 0,
  Connecting = 1,
  Connected = 2,
  Failed = 3,
  NeedsAuth = 4,
};

// "disabled", "connecting", "connected", "failed", "needs_auth".
std::string_view connector_status_name(ConnectorStatus status);

// A prompt template of a server as taken at connection time (description empty when none).
using PromptSummary = mcp::McpPromptInfo;

struct ConnectorState {
  std::vector<std::string> tool_names;
  std::vector<std::string> warnings;
  std::vector<PromptSummary> prompts;
  std::optional<std::string> error;
  std::shared_ptr<mcp::McpSession> client;
  std::uint64_t tools_count = 0;
  std::optional<ConnectorStatus> status;  // unset until a status is first recorded
};

// The status a view shows: an unset one reads "disabled".
std::string_view shown_status_name(const std::optional<ConnectorStatus>& status);

}  // namespace agent::app
