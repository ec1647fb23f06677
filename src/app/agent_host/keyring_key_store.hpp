// What the agent keeps in the desktop keyring: the model providers' API keys, one entry per
// provider id under the prefix "zel-agent-provider:", and the key that seals the portal tokens. A
// keyring that cannot be reached answers Unavailable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/app/portal/seal_key_store.hpp"
#include "agent/model/api_key_store.hpp"

namespace shell {
class Keyring;
}

namespace app::agent_host {

inline constexpr std::string_view kProviderKeyPrefix = "zel-agent-provider:";

class KeyringKeyStore final : public agent::ApiKeyStore {
 public:
  explicit KeyringKeyStore(std::shared_ptr<shell::Keyring> keyring) : keyring_(std::move(keyring)) {}
  agent::ApiKeyLookup read(std::string_view provider_id) override;
  std::vector<agent::ApiKeyLookup> read_several(std::span<const std::string> provider_ids) override;
  std::expected<void, std::string> write(std::string_view provider_id, std::string_view key) override;
  std::expected<void, std::string> remove(std::string_view provider_id) override;

 private:
  const std::shared_ptr<shell::Keyring> keyring_;
};

// The portal tokens' sealing key, under its own entry name (no prefix).
class KeyringSealKeys final : public agent::app::SealKeyStore {
 public:
  explicit KeyringSealKeys(std::shared_ptr<shell::Keyring> keyring) : keyring_(std::move(keyring)) {}
  agent::app::SealKeyRead read(std::string_view name) override;
  bool write(std::string_view name, std::string_view secret) override;

 private:
  const std::shared_ptr<shell::Keyring> keyring_;
};

}  // namespace app::agent_host
