// The entry of every workbench request, whether it came as the IPC command "agent" or over the
// workbench server's "/api": the request text in, exactly one reply text out, never an error.
//
// A text that does not decode never reaches the router; its reply is bad_request with "invalid
// request json: " and the decoder's description (no "bad request: " prefix). Otherwise the router's
// value or error becomes the envelope {"ok","data"} or {"ok","error":{"code","message"}}.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <variant>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/protocol/app_request.hpp"
#include "base/json_error.hpp"

namespace agent::app {
struct AgentApp;
}

namespace agent::app::protocol {

inline constexpr std::string_view kInvalidRequestPrefix = "invalid request json: ";

// Runs on the agent runtime; the caller keeps `app` alive until the reply is in. It is
// decode_protocol_request, then dispatch_decoded_request for a request that was read.
boost::asio::awaitable<std::string> dispatch_protocol_request(AgentApp& app, std::string text);

// The request read from its text, or the reply that answers it when it cannot be read: the
// decoder's error, or the out-of-memory cause when memory runs out while it is read.
std::variant<AppRequest, std::string> decode_protocol_request(const std::string& text);

// The same for a request decoded already. A caller may run it on its own executor when the
// command's wait (command_wait) is Immediate or Blocking; otherwise it belongs on the agent runtime.
boost::asio::awaitable<std::string> dispatch_decoded_request(AgentApp& app, AppRequest request);

// {"ok":false,"error":{"code":"bad_request","message":"invalid request json: <description>"}}.
std::string decode_failure_reply(const base::JsonError& error);

// The router's outcome as reply text.
std::string protocol_reply_text(const AppResult<AppReply>& outcome);

// What `write` appends, or, when writing throws, {"ok":false,"error":{"code":"json_error",
// "message":<the failure's description as a JSON string>}}, so the caller always gets a text.
std::string reply_text_or_fallback(const std::function<void(std::string&)>& write);

}  // namespace agent::app::protocol
