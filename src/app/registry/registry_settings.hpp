// The built-in addresses of the account side, settings of the product (build options): the
// account registry, the host of the default relay and discovery endpoints, and the news site
// whose plain-http links the browser opener accepts.
#pragma once

#include <array>
#include <string>

namespace app::registry {

// The registry used when a command names none; the environment variable TILVARON_REGISTRY_URL,
// when set and not blank, takes its place (test runs).
std::string default_registry_url();

// "https://<relay host>:8443" and "https://<relay host>:8444/pkarr".
std::string default_relay_url();
std::string default_pkarr_url();

// The news site's two plain-http link prefixes, each ending in "/".
std::array<std::string, 2> news_link_prefixes();

}  // namespace app::registry
