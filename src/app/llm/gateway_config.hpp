// The gateway's run directory for one start: seed.hex (the identity seed in hexadecimal, mode
// 0600; removed again when the gateway stops), avatar.uri (a copy of the avatar blob's cached
// data URI) and gateway.toml, all rewritten from the stored record on every start. The upstream
// API key never reaches a file: the configuration names the environment variable that carries it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "app/llm/model_share.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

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

// Writes the run directory's files; the first failure among creating the directory, writing
// seed.hex and writing gateway.toml answers the system's text. `reconnect`, the settings of the
// application's own connection, fills in relays, pkarr URL and DNS origin that the record lacks.
base::Result<GatewayFiles> write_gateway_config(const std::filesystem::path& models_dir,
                                                const ModelShare& share, const crypto::SecretKey& seed,
                                                const std::optional<connection::ConnectParams>& reconnect);

}  // namespace app::llm
