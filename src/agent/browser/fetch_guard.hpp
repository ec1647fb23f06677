// The request guard inside the browser for strict mode: with the Fetch domain's interception on,
// every paused request of the page is let through or failed by the network guard's strict rule on
// its URL as the browser reports it (host names are not resolved here; the SOCKS guard does that).
#pragma once

#include <vector>

#include "agent/browser/cdp_client.hpp"

namespace agent {

// The parameters of "Fetch.enable": one pattern naming only the request stage.
Json fetch_interception_params();

// "Fetch.failRequest" (AccessDenied) for an authentication request and for a paused http(s)
// request that strict mode refuses (with a warning in the log), "Fetch.continueRequest" for any
// other paused request, nothing for every other message. A command carries the message's
// "sessionId".
std::vector<CdpCommand> cdp_fetch_guard(const Json& message);

}  // namespace agent
