#include "app/llm/gateway_config.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/connection/text_rules.hpp"
#include "app/llm/model_dir.hpp"
#include "app/local_store/blob_cache.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "mesh_client/text_rules.hpp"

namespace app::llm {

namespace gateway_config_detail {

// A setting of the record, else of the reconnect context, trimmed; nothing when both are blank.
std::optional<std::string> setting_or(const std::optional<std::string>& own,
                                      const std::optional<std::string>& fallback) {
  for (const auto* value : {&own, &fallback}) {
    if (!*value) continue;
    const std::string_view trimmed = connection::trim_unicode(**value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<std::string> trimmed_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    const std::string_view trimmed = connection::trim_unicode(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(items[i]);
  }
  out += ']';
  return out;
}

// avatar.uri for a blob reference whose data URI the blob cache holds; nothing otherwise.
std::optional<std::filesystem::path> write_avatar_file(const std::filesystem::path& models_dir,
                                                       const std::filesystem::path& run,
                                                       std::string_view avatar) {
  if (!avatar.starts_with("b3:") || !models_dir.has_parent_path()) return std::nullopt;
  auto uri = local_store::blob_cache_path(models_dir.parent_path(), avatar);
  if (!uri) return std::nullopt;
  const auto path = run / kGatewayAvatarName;
  if (!base::write_atomic(path, base::as_bytes(*uri))) return std::nullopt;
  return path;
}

}  // namespace gateway_config_detail

std::string gateway_home_node(std::string_view home_node,
                              const std::optional<connection::ConnectParams>& reconnect,
                              const std::optional<p2p::NodeAddress>& connected) {
  const std::string_view trimmed = connection::trim_unicode(home_node);
  if (p2p::node_address_from_json(trimmed)) return std::string(trimmed);
  auto id = mesh_client::parse_entity_id(trimmed);
  if (!id) return std::string(trimmed);
  if (reconnect) {
    auto own = p2p::node_address_from_json(connection::trim_unicode(reconnect->node));
    if (own && own->node_id == *id && !own->addrs.empty()) return p2p::node_address_to_json(*own);
  }
  if (connected && connected->node_id == *id && !connected->addrs.empty()) {
    return p2p::node_address_to_json(*connected);
  }
  return std::string(trimmed);
}

std::string gateway_key_variable(std::string_view local_id) {
  std::string out = "VX_LLM_KEY_";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < local_id.size() && chars < 8; ++chars) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(local_id[i]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    const std::string_view one = local_id.substr(i, len);
    for (char c : one) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    i += one.size();
  }
  return out;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\t':
        out += '\t';
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string gateway_config_text(const ModelShare& share, const std::filesystem::path& seed_file,
                                const std::optional<std::filesystem::path>& avatar_file,
                                const std::optional<connection::ConnectParams>& reconnect,
                                std::string_view key_variable) {
  namespace d = gateway_config_detail;
  std::vector<std::string> relays = d::trimmed_list(share.relay_urls);
  if (relays.empty() && reconnect) relays = d::trimmed_list(reconnect->relay_urls);
  const auto pkarr = d::setting_or(share.pkarr_url, reconnect ? reconnect->pkarr_url : std::nullopt);
  const auto dns = d::setting_or(share.dns_origin, reconnect ? reconnect->dns_origin : std::nullopt);

  std::string out;
  d::line(out, "home_node", toml_string(connection::trim_unicode(share.home_node)));
  d::line(out, "display_name", toml_string(share.display_name));
  d::line(out, "seed_file", toml_string(seed_file.string()));
  d::line(out, "state_file", toml_string((seed_file.parent_path() / kGatewayStateName).string()));
  d::line(out, "mode", toml_string(share.mode));
  if (!relays.empty()) d::line(out, "relay", d::toml_array(relays));
  if (pkarr) d::line(out, "pkarr", toml_string(*pkarr));
  if (dns) d::line(out, "dns_origin", toml_string(*dns));
  d::line(out, "avatar_url", toml_string(share.avatar));
  if (avatar_file) d::line(out, "avatar_file", toml_string(avatar_file->string()));
  d::line(out, "bio", toml_string(share.bio));
  d::line(out, "status_text", toml_string(share.status_text));
  d::line(out, "locale", toml_string(share.locale));
  d::line(out, "metering", toml_string(share.metering));
  d::line(out, "billing", toml_string(share.billing));
  d::line(out, "price_label", toml_string(share.price));
  out += "\n[[backends]]\n";
  d::line(out, "id", toml_string("main"));
  d::line(out, "provider", toml_string(share.provider));
  d::line(out, "base_url", toml_string(share.base_url));
  d::line(out, "key_env", toml_string(key_variable));
  d::line(out, "models", d::toml_array({share.model}));
  out += "\n[policy]\n";
  d::line(out, "require_grant", share.require_grant ? "true" : "false");
  d::line(out, "max_concurrent", std::to_string(std::max<std::uint32_t>(share.concurrency, 1)));
  d::line(out, "daily_token_budget", std::to_string(kDailyTokenBudget));
  return out;
}

base::Result<GatewayFiles> write_gateway_config(const std::filesystem::path& models_dir,
                                                const ModelShare& share, const crypto::SecretKey& seed,
                                                const std::optional<connection::ConnectParams>& reconnect) {
  namespace d = gateway_config_detail;
  const auto run = run_dir(models_dir, share.local_id);
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  if (ec) return base::fail(base::os_error(ec.value()));

  const auto seed_file = run / kGatewaySeedName;
  std::string seed_hex = base::hex_encode(seed.view());
  const auto written =
      base::write_atomic(seed_file, base::as_bytes(seed_hex),
                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(seed_hex.data()), seed_hex.size()));
  if (!written) return base::fail(written.error());

  GatewayFiles files{run / kGatewayConfigName, run / kGatewayLogName, gateway_key_variable(share.local_id)};
  // A state left by an earlier run says nothing about the gateway about to start.
  std::filesystem::remove(run / kGatewayStateName, ec);
  const auto avatar_file = d::write_avatar_file(models_dir, run, share.avatar);
  const std::string text = gateway_config_text(share, seed_file, avatar_file, reconnect, files.key_variable);
  if (auto saved = base::write_atomic(files.config, base::as_bytes(text)); !saved)
    return base::fail(saved.error());
  return files;
}

}  // namespace app::llm
