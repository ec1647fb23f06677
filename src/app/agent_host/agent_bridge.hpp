// The real agent application behind the host: the builder that makes it on a blocking worker with
// the agent runtime as its runtime, and the HostedAgent over it whose requests run on the agent
// runtime, or where they arrive when their command does not block. The four ways into the
// application are here: the build, the streamed send of the window, the streamed send of
// /api/stream and the protocol request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "agent/app/agent_app.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/hosted_agent.hpp"
#include "base/json_error.hpp"

namespace shell {
class Keyring;
}

namespace agent {
class ApiKeyStore;
}

namespace app::agent_host {

// A protocol request text up to this size is decoded where it arrives, which tells where its command
// runs; a longer one (a send carrying its images) is decoded on the agent runtime.
inline constexpr std::size_t kRequestDecodedInPlaceLimit = 64 * 1024;

// What building the real application needs besides the request; everything outlives the host.
struct AgentBuildContext {
  AgentRuntime* runtime = nullptr;
  boost::asio::any_io_executor blocking;  // the main runtime's blocking pool
  std::shared_ptr<shell::Keyring> keyring;
  std::shared_ptr<agent::ApiKeyStore> keys;
  // Last changes to the build's configuration before it runs (tests keep connectors offline).
  std::function<void(agent::app::AgentAppConfig&)> adjust;
  // The desktop behind the application's open dialogs, its file browsing and its open-with
  // requests; what is empty answers that it cannot.
  agent::app::AgentDesktop desktop;
};

// The model configuration of the "openai" values: none when both the base URL and the key are
// blank (the framework's own settings apply then); the base URL defaults to the legacy endpoint,
// the model name to the environment's ZEL_AGENT_MODEL, then "deepseek-chat".
std::optional<agent::ModelProviderConfig> openai_provider_config(const OpenAiModelValues& values);

// Builds on a blocking worker; the build's display text, or the worker's failure, on error.
HostedAgentBuilder agent_app_builder(AgentBuildContext context);

// One user message into a session with its stream sink; then {"kind":"stream_done"} or
// {"kind":"stream_error","message":…} into `channel`, and the error text as the result.
boost::asio::awaitable<base::Status> handle_host_send(std::shared_ptr<agent::app::AgentApp> app,
                                                      agent::app::StreamChannel channel,
                                                      local_store::Req request);
// The same from a parsed /api/stream body; a body that did not parse writes only
// {"kind":"stream_error","message":"invalid request json"}.
boost::asio::awaitable<void> handle_host_stream_request(std::shared_ptr<agent::app::AgentApp> app,
                                                        agent::app::StreamChannel channel,
                                                        base::JsonResult<local_store::Req> request);

// The application as the host runs it. A protocol request crosses at most once: a command that
// answers at once runs where the request is; one whose only wait is the blocking pool runs there up
// to that call, and the pool resumes it there; any other is handed to the agent runtime, which
// answers back into the request's own queue.
std::shared_ptr<HostedAgent> host_agent_app(std::shared_ptr<agent::app::AgentApp> app, AgentRuntime& runtime);

}  // namespace app::agent_host
