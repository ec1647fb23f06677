// The built-in root certificates: Debian's bundle of the public roots of Mozilla's CA program
// (/etc/ssl/certs/ca-certificates.crt), taken into the program at build time as PEM text.
#pragma once

#include <string_view>

namespace net {

std::string_view builtin_ca_bundle();

}  // namespace net
