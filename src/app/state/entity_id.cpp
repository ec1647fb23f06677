#include "app/state/entity_id.hpp"

#include "app/connection/text_rules.hpp"
#include "crypto/ed25519.hpp"

namespace app::state {

// The connection layer reads entity ids by the same rules and with the same texts.
base::Result<crypto::PublicKey> parse_entity_id(std::string_view text) {
  return connection::parse_entity_id(text);
}

crypto::PublicKey secret_to_public(const crypto::SecretKey& secret) {
  // The pair's own seed copy wipes itself when the pair goes away.
  const auto pair = crypto::Ed25519KeyPair::from_seed(secret.view());
  return pair.public_key();
}

}  // namespace app::state
