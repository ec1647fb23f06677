#include "agent/app/portal/data_auth_endpoint.hpp"

#include <utility>

namespace agent::app {

ServiceEndpoint dataauth_settings_from_base_url(std::string base_url) {
  // "/" is a single byte that never occurs inside a multi-byte UTF-8 sequence, so byte-wise
  // trimming takes whole characters.
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return ServiceEndpoint{std::move(base_url), "default", "admin", std::nullopt};
}

CallerIdentity auth_identity_new(std::string user) {
  CallerIdentity identity;
  identity.tenant = "default";
  identity.user = std::move(user);
  return identity;
}

}  // namespace agent::app
