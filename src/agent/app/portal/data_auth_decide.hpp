// The data-authorisation decide client: a capability split into a resource kind and an action, one
// decision request, and the reply reduced to allowed or not. It keeps no state; the enforcement point
// (pep_client) caches, refreshes and supplies the fallback for a failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/portal/data_auth_endpoint.hpp"
#include "base/json_fwd.hpp"
#include "net/http_client.hpp"

namespace agent::app {

struct ResourceClass {
  std::string kind;
  std::string action;  // "read", "write" or "execute"

  bool operator==(const ResourceClass&) const = default;
};

// Split at the first ":" (none: the whole text is the kind, the action word "exec"); the word maps
// "read" → read, "write" → write, "exec"/"execute" → execute, anything else → read (case matters).
ResourceClass dataauth_action_class(std::string_view capability);

// {"subject":{"userId","roles","orgs":[]},"resource":{"kind","action"}}.
base::Json dataauth_decide_body(const CallerIdentity& identity, const ResourceClass& resource);

// Allowed when the payload is an object whose "effect" is "allow" or "permit" in any ASCII case.
bool dataauth_effect_allows(const base::Json& payload);

// The decision, or none for any failure (transport, status, size, body, envelope): the caller
// supplies its fallback.
boost::asio::awaitable<std::optional<bool>> dataauth_decide(std::shared_ptr<net::HttpClient> client,
                                                            DataAuthConfig config, CallerIdentity identity,
                                                            ResourceClass resource);

}  // namespace agent::app
