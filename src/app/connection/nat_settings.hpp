// The relay servers and discovery services of the Nat mode: settings of the product (build
// options), empty unless a build names them, since no service that this project does not run
// is built in. The environment variables of the same names, when set, take their place
// (test runs, and users who run their own services):
//   TILVARON_NAT_RELAY_URLS  relay server URLs, separated by commas
//   TILVARON_NAT_PKARR_URLS  signed-record discovery endpoints, separated by commas
//   TILVARON_NAT_DNS_ORIGIN  the DNS origin under which node addresses are looked up
#pragma once

#include <string_view>

#include "p2p/bind_mode.hpp"

namespace app::connection {

// The settings as the build and the environment give them.
p2p::NatDefaults nat_defaults_setting();

// The settings from their three texts: lists split at commas, entries trimmed, blank ones
// skipped; a blank origin is none.
p2p::NatDefaults nat_defaults_from(std::string_view relay_urls, std::string_view pkarr_urls,
                                   std::string_view dns_origin);

}  // namespace app::connection
