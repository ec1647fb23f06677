// The agent application as the host runs it: everything the workbench server needs, plus the
// streamed send of the window's send_stream and the shutdown a restart awaits. The host builds one
// through a HostedAgentBuilder (the real application on the agent runtime, or a fake in tests).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/agent_host/workbench_backend.hpp"
#include "app/local_store/chat_records.hpp"
#include "base/result.hpp"

namespace app::agent_host {

class HostedAgent : public WorkbenchBackend {
 public:
  // One user message into a session, on the agent runtime, to the turn's end. The turn's stream
  // values go into `channel`, then one closing value: {"kind":"stream_done"}, or
  // {"kind":"stream_error","message":…} with the send's error text, which the inner result also
  // carries. The outer error is the task's own failure (no closing value then).
  virtual boost::asio::awaitable<base::Result<base::Status>> send(local_store::Req request,
                                                                  agent::app::StreamChannel channel) = 0;

  // Hands a browser log-in's call-back link ("sorvanti://oauth/callback?…") to the pending log-in it
  // answers, which completes on the application's runtime; awaits nothing. False when the link is no
  // call-back link or nothing can complete it.
  virtual bool deliver_login_link(const std::string& link) {
    (void)link;
    return false;
  }

  // Closes the application's connections and ends its background tasks; awaited before the host
  // lets go of it. Idempotent.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// The model values of the model mode "openai", resolved from the settings.
struct OpenAiModelValues {
  std::string base_url;
  std::string api_key;
  std::optional<std::string> name;  // trimmed; none when empty
};

// What a start hands the builder. Values travel here and never through the environment.
struct AgentBuildRequest {
  std::filesystem::path work_dir;
  std::optional<std::filesystem::path> workspace_folder;  // `workdir` as set; none when empty
  std::filesystem::path data_dir;
  std::string portal_base_url;  // the setting, unchanged
  bool portal_login = false;    // `login` is "portal", ASCII case ignored
  std::optional<OpenAiModelValues> openai;
};

// Builds the application; the error is the text the start answers.
using HostedAgentBuilder =
    std::function<boost::asio::awaitable<base::Result<std::shared_ptr<HostedAgent>>>(AgentBuildRequest)>;

}  // namespace app::agent_host
