// Protection of the portal tokens written to auth.json: each token sealed (XChaCha20-Poly1305) under
// a 32-byte key that only the same user on the same machine can reach, kept in the credential store
// under the service "io.quorvel.app" and the user "agent-auth-seal", made on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/app/portal/seal_key_store.hpp"

namespace agent::app {

inline constexpr const char* kAuthSealKeyUser = "agent-auth-seal";

class AuthTokenSealer {
 public:
  // Null: no credential store, every token is protected as "".
  explicit AuthTokenSealer(std::shared_ptr<SealKeyStore> keys) : keys_(std::move(keys)) {}

  // Base64 of the sealed token; "" for an empty token and whenever the key cannot be read, made or
  // used (the store unavailable, its entry damaged). Blocking (the credential store): call from a
  // worker, never from a runtime or the main thread.
  std::string protect(std::string_view token) const;

 private:
  std::shared_ptr<SealKeyStore> keys_;
};

}  // namespace agent::app
