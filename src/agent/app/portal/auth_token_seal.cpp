#include "agent/app/portal/auth_token_seal.hpp"

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.hpp"
#include "crypto/seal.hpp"
#include "crypto/secret_key.hpp"

namespace agent::app {

namespace auth_token_seal_detail {

void wipe_text(std::string& text) {
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// The stored key, or a new one written to the store when it holds none. An unreachable store or an
// entry that is not a key gives nothing; a damaged entry is never replaced.
std::optional<crypto::SecretKey> seal_key(SealKeyStore& keys) {
  SealKeyRead read = keys.read(kAuthSealKeyUser);
  if (read.outcome == SealKeyRead::Outcome::Found) {
    auto bytes = base::hex_decode(read.secret);
    wipe_text(read.secret);
    if (!bytes) return std::nullopt;
    auto key = crypto::SecretKey::from_bytes(*bytes);
    crypto::wipe(*bytes);
    return key;
  }
  if (read.outcome == SealKeyRead::Outcome::Unavailable) return std::nullopt;
  crypto::SecretKey key = crypto::SecretKey::random();
  std::string text = base::hex_encode(key.view());
  const bool written = keys.write(kAuthSealKeyUser, text);
  wipe_text(text);
  if (!written) return std::nullopt;
  return key;
}

}  // namespace auth_token_seal_detail

std::string AuthTokenSealer::protect(std::string_view token) const {
  if (token.empty() || !keys_) return {};
  const auto key = auth_token_seal_detail::seal_key(*keys_);
  if (!key) return {};
  auto box = crypto::seal(key->view(), base::as_bytes(token));
  if (!box) return {};
  return base::base64_encode(*box);
}

}  // namespace agent::app
