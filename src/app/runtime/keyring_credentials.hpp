// The vault's credential store on the desktop shell's keyring. Every answer passes unchanged: a
// keyring that cannot be reached stays "unavailable" and is never read as an absent entry.
#pragma once

#include <string_view>

#include "app/vault/credential_store.hpp"
#include "shell/keyring.hpp"

namespace app::runtime {

// The fallback file of the keyring in the application data directory (mode 0600).
inline constexpr const char* kKeyringFallbackFile = "keyring.json";

class KeyringCredentials final : public vault::CredentialStore {
 public:
  explicit KeyringCredentials(shell::Keyring& keyring) : keyring_(keyring) {}
  vault::CredentialRead read(std::string_view user) override;
  void read_each(std::string_view user, vault::CredentialAsking asking,
                 const std::function<bool(const vault::CredentialRead&)>& visit) override;
  base::Status write(std::string_view user, std::string_view secret) override;
  base::Status remove(std::string_view user) override;
  vault::CredentialPlace place_of(std::string_view user) override;
  std::optional<vault::CredentialCause> system_miss_of(std::string_view user) override;

 private:
  shell::Keyring& keyring_;
};

}  // namespace app::runtime
