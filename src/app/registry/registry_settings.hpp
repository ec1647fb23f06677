// The built-in addresses of the account side, settings of the product (build options): the
// account registry, the host of the default relay and discovery endpoints, and the news site
// whose plain-http links the browser opener accepts (kept with the ticker's feed settings).
#pragma once

#include <string>
#include <vector>

namespace app::registry {

// The registry used when a command names none; the environment variable TILVARON_REGISTRY_URL,
// when set and not blank, takes its place (test runs).
std::string default_registry_url();

// "https://<relay host>:8443" and "https://<relay host>:8444/pkarr".
std::string default_relay_url();
std::string default_pkarr_url();

// The news site's two plain-http link prefixes, each ending in "/" (the ticker's feed settings,
// app/registry/ticker_settings.hpp).
std::vector<std::string> news_link_prefixes();

}  // namespace app::registry
