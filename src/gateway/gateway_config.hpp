// The gateway's configuration: gateway.toml as the application writes it, the identity seed it
// names and the upstream key in the environment variable it names. Every failure is one line of
// text for standard error; the program then ends with kConfigExitCode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh_client/open_client.hpp"

namespace gateway {

inline constexpr int kConfigExitCode = 2;
// The most the program reads of its configuration, its seed file and its avatar file: more is
// refused as no file of the application's writing.
inline constexpr std::size_t kConfigFileLimit = std::size_t{1} << 20;
inline constexpr std::size_t kSeedFileLimit = 4096;
inline constexpr std::size_t kAvatarFileLimit = std::size_t{4} << 20;

struct Backend {
  std::string id;
  std::string provider;
  std::string base_url;
  std::string key_env;
  std::vector<std::string> models;  // never empty
};

struct Policy {
  bool require_grant = false;
  std::uint32_t max_concurrent = 1;      // at least 1
  std::uint64_t daily_token_budget = 0;  // 0: no budget
};

struct GatewayConfig {
  std::string home_node;  // a node-address JSON text or a bare node id
  std::string display_name;
  std::filesystem::path seed_file;
  std::string mode;
  std::vector<std::string> relay;
  std::optional<std::string> pkarr;
  std::optional<std::string> dns_origin;
  std::string avatar_url;
  std::optional<std::filesystem::path> avatar_file;
  // Where the gateway tells the application whether it serves (gateway_serve.hpp); none: nowhere.
  std::optional<std::filesystem::path> state_file;
  std::string bio;
  std::string status_text;
  std::string locale;
  std::string metering;
  std::string billing;
  std::string price_label;
  Backend backend;
  Policy policy;

  // The node service the mesh client opens, as the application's connection does.
  mesh_client::NodeService node_service() const;
};

// Reads the text of gateway.toml. Required: home_node (a node address, or a node id outside
// the lan mode), seed_file, one [[backends]] entry with base_url, key_env and a non-empty
// models list; the selfhost mode needs pkarr. Every other key may be left out.
base::Result<GatewayConfig> parse_gateway_config(std::string_view text);
base::Result<GatewayConfig> load_gateway_config(const std::filesystem::path& path);

// The seed file: 64 hexadecimal digits, white space around them allowed.
base::Result<crypto::SecretKey> load_gateway_seed(const std::filesystem::path& path);

// The upstream key from the variable `key_env` names; unset or empty is a failure.
base::Result<std::string> load_upstream_key(std::string_view key_env);

}  // namespace gateway
