// The gateway's run directory for one start: seed.hex (the identity seed in hexadecimal, mode
// 0600; the gateway removes it as soon as it has read the seed, and a stop removes what is left), avatar.uri
// (a copy of the avatar blob's cached data URI) and gateway.toml, all rewritten from the stored record on
// every start. The upstream API key never reaches a file: the configuration names the environment variable
// that carries it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "app/llm/model_share.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "p2p/node_address.hpp"

namespace app::llm {

inline constexpr std::uint64_t kDailyTokenBudget = 2000000;

struct GatewayFiles {
  std::filesystem::path config;  // gateway.toml
  std::filesystem::path log;     // gateway.log (not created here)
  std::string key_variable;      // "VX_LLM_KEY_" and the local id's first 8 characters in upper case
};

std::string gateway_key_variable(std::string_view local_id);

// `text` as a TOML basic string, quotes included.
std::string toml_string(std::string_view text);

// The text of gateway.toml. `avatar_file` is the path of avatar.uri when one was written.
std::string gateway_config_text(const ModelShare& share, const std::filesystem::path& seed_file,
                                const std::optional<std::filesystem::path>& avatar_file,
                                const std::optional<connection::ConnectParams>& reconnect,
                                std::string_view key_variable);

// The home node as the gateway is to dial it. A node address (JSON) stays as it is. A bare node id
// is completed with the addresses this application knows for that node, so that the gateway needs
// no discovery service to find it: the node address the application connected with, else the path
// of its live connection to that node (`connected`). Any other text is left for the gateway to judge.
std::string gateway_home_node(std::string_view home_node,
                              const std::optional<connection::ConnectParams>& reconnect,
                              const std::optional<p2p::NodeAddress>& connected);

// Writes the run directory's files; the first failure among creating the directory, writing
// seed.hex and writing gateway.toml answers the system's text. `reconnect`, the settings of the
// application's own connection, fills in relays, pkarr URL and DNS origin that the record lacks.
base::Result<GatewayFiles> write_gateway_config(const std::filesystem::path& models_dir,
                                                const ModelShare& share, const crypto::SecretKey& seed,
                                                const std::optional<connection::ConnectParams>& reconnect);

}  // namespace app::llm
