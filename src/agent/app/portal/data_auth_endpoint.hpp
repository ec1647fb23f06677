// Where and as whom the agent application asks a remote service (the portal, the data-authorisation
// service), and on whose behalf its tools act.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "agent/core/turn_scope.hpp"

namespace agent::app {

// Shared read-only once built.
struct ServiceEndpoint {
  std::string base_url;                // without any trailing "/"
  std::string tenant;                  // sent as X-Tenant
  std::string user;                    // sent as X-User
  std::optional<std::string> api_key;  // sent as X-API-Key when present

  bool operator==(const ServiceEndpoint&) const = default;
};

// The settings of the data-authorisation decide client are an endpoint.
using DataAuthConfig = ServiceEndpoint;

// The base URL without its trailing slashes (only "/" is removed), tenant "default", user "admin",
// no API key.
ServiceEndpoint dataauth_settings_from_base_url(std::string base_url);

// Tenant "default", that user, no roles; "anon" is the anonymous caller.
CallerIdentity auth_identity_new(std::string user);

inline constexpr const char* kAnonymousUser = "anon";

// The application's auth identity: whom the capability gate asks about when a tool step brings the
// anonymous caller. Exists only when a data-authorisation service is configured; log-in sets the
// signed-in user, log-out the anonymous one. Safe from any thread.
class SharedAuthIdentity {
 public:
  explicit SharedAuthIdentity(CallerIdentity initial) : identity_(std::move(initial)) {}
  CallerIdentity get() const {
    std::shared_lock held(identity_lock_);
    return identity_;
  }
  void set(CallerIdentity identity) {
    std::unique_lock held(identity_lock_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::shared_mutex identity_lock_;  // "auth identity": guards identity_
  CallerIdentity identity_;
};

}  // namespace agent::app
