// The one check of a connector configuration written by a user or a package author (a plug-in's
// "mcpServers" member, a connector entry's configuration): it accepts the forms people write
// ("streamable-http", no "type" beside a "url" or a "command", "on_request"), refuses the outdated
// "sse" with advice, and gives the parts the market needs. No side effects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/mcp_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

struct ConnectorSpec {
  std::string approval;                 // "on-request", "always" or "never"
  std::vector<base::Json> auth_inputs;  // copied unchanged
  mcp::Transport transport;
  std::optional<mcp::OAuthCfg> oauth;  // without scopes or client id
  std::optional<std::string> authorize_url;
  std::optional<std::string> description;
};

// The checked entry, or the first failure's message: "配置必须是对象", the "sse" advice, "缺 type/url/command，
// 无法判定传输方式", "approval 非法：<value>", or the transport decoder's message.
std::expected<ConnectorSpec, std::string> check_connector_config(const base::Json& config);

}  // namespace agent::app
