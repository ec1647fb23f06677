#include "app/llm/model_grant.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "app/llm/model_secrets.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/signed_payload.hpp"

namespace app::llm {

std::uint64_t grant_expiry(std::uint64_t now_seconds, std::int64_t days) {
  if (days <= 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto count = static_cast<std::uint64_t>(days);
  if (count > kMax / kSecondsPerDay) return kMax;
  const std::uint64_t span = count * kSecondsPerDay;
  return span > kMax - now_seconds ? kMax : now_seconds + span;
}

base::Result<base::Json> issue_model_grant(const ShareServices& services, std::string_view local_id,
                                           std::string_view audience, std::int64_t days) {
  auto vault_key = state::unlocked_vault_key(services.state);
  if (!vault_key) return base::fail(std::move(vault_key.error()));
  if (auto checked = check_local_id(local_id); !checked) return base::fail(std::move(checked.error()));
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) return base::fail(std::move(dir.error()));
  auto share = read_model_share(*dir, local_id);
  if (!share) return base::fail(std::move(share.error()));
  auto seed = load_model_seed(*dir, *vault_key, local_id);
  if (!seed) return base::fail(std::move(seed.error()));
  auto consumer = state::parse_entity_id(audience);
  if (!consumer) return base::fail(std::move(consumer.error()));
  const std::uint64_t expires = grant_expiry(state::now_ms() / 1000, days);

  const auto identity = crypto::Ed25519KeyPair::from_seed(seed->view());
  const mesh::Grant grant = mesh::issue_grant(identity, *consumer, kGrantAction, kGrantResource, expires, {});
  const std::string encoded = grant.SerializeAsString();

  base::Json out = base::Json::object();
  out["grantB64"] = base::base64_encode(base::as_bytes(encoded));
  out["issuer"] = share->entity_id;
  out["audience"] = base::hex_encode(*consumer);
  out["action"] = kGrantAction;
  out["resource"] = kGrantResource;
  out["expires"] = expires;
  out["displayName"] = share->display_name;
  return out;
}

}  // namespace app::llm
