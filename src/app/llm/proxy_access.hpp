// Who may talk to a local model proxy. The proxies spend the user's grant on the mesh, so a web
// page must not reach them: a request must name the proxy by a loopback name (a page whose own
// name was pointed at 127.0.0.1 sends its own name), and a browser's request must come from a
// loopback origin or one the user listed. Programs that send no Origin are served as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/socket_address.hpp"

namespace app::llm {

// Whether a Host header names the proxy listening on `listen`: "127.0.0.1:<port>",
// "localhost:<port>" or "[::1]:<port>" (names without regard to case). A proxy that listens
// beyond loopback also takes any IP address with its port, never a host name.
bool proxy_host_allowed(std::string_view host, const net::SocketAddress& listen);

// Whether a page of `origin` may call the proxy: http or https on 127.0.0.1, localhost or [::1]
// (any port), or one of `listed` (compared without regard to case and a trailing '/').
bool proxy_origin_allowed(std::string_view origin, const std::vector<std::string>& listed);

}  // namespace app::llm
