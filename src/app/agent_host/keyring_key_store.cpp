#include "app/agent_host/keyring_key_store.hpp"

#include "shell/keyring.hpp"

namespace app::agent_host {

namespace keyring_key_store_detail {

std::string entry_name(std::string_view provider_id) {
  std::string name(kProviderKeyPrefix);
  name += provider_id;
  return name;
}

agent::ApiKeyLookup lookup_of(shell::KeyringRead got) {
  agent::ApiKeyLookup lookup;
  switch (got.outcome) {
    case shell::KeyringRead::Outcome::Found:
      lookup.state = agent::ApiKeyLookup::State::Found;
      lookup.key = std::move(got.secret);
      break;
    case shell::KeyringRead::Outcome::Absent:
      lookup.state = agent::ApiKeyLookup::State::Absent;
      break;
    case shell::KeyringRead::Outcome::Unavailable:
      lookup.state = agent::ApiKeyLookup::State::Unavailable;
      lookup.cause = std::move(got.error);
      break;
  }
  return lookup;
}

}  // namespace keyring_key_store_detail

agent::ApiKeyLookup KeyringKeyStore::read(std::string_view provider_id) {
  return keyring_key_store_detail::lookup_of(
      keyring_->read(keyring_key_store_detail::entry_name(provider_id)));
}

std::vector<agent::ApiKeyLookup> KeyringKeyStore::read_several(std::span<const std::string> provider_ids) {
  std::vector<std::string> entries;
  for (const auto& id : provider_ids) entries.push_back(keyring_key_store_detail::entry_name(id));
  std::vector<agent::ApiKeyLookup> out;
  for (auto& got : keyring_->read_several(entries))
    out.push_back(keyring_key_store_detail::lookup_of(std::move(got)));
  return out;
}

std::expected<void, std::string> KeyringKeyStore::write(std::string_view provider_id, std::string_view key) {
  base::Status written = keyring_->write(keyring_key_store_detail::entry_name(provider_id), key);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> KeyringKeyStore::remove(std::string_view provider_id) {
  base::Status removed = keyring_->remove(keyring_key_store_detail::entry_name(provider_id));
  if (!removed) return std::unexpected(removed.error().message);
  return {};
}

agent::app::SealKeyRead KeyringSealKeys::read(std::string_view name) {
  shell::KeyringRead got = keyring_->read(name);
  agent::app::SealKeyRead out;
  switch (got.outcome) {
    case shell::KeyringRead::Outcome::Found:
      out.outcome = agent::app::SealKeyRead::Outcome::Found;
      out.secret = std::move(got.secret);
      break;
    case shell::KeyringRead::Outcome::Absent:
      out.outcome = agent::app::SealKeyRead::Outcome::Absent;
      break;
    case shell::KeyringRead::Outcome::Unavailable:
      out.outcome = agent::app::SealKeyRead::Outcome::Unavailable;
      break;
  }
  return out;
}

bool KeyringSealKeys::write(std::string_view name, std::string_view secret) {
  return keyring_->write(name, secret).has_value();
}

}  // namespace app::agent_host
