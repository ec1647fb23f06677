// The attachment loader: the agent's request preparer of a built application. Before every model
// call it expands the user messages of the request from the session's stored attachments (their
// text blocks, page images and images, or the notes that stand for them), reading the files anew
// each time. It holds the application weakly: once the host lets the application go, requests go
// out as rendered.
#pragma once

#include <memory>

namespace agent::app {

struct AgentApp;

// Hands the loader to the application's agent; the agent keeps the first preparer it is given, so
// a second call changes nothing. False when a preparer was already in place.
bool register_attachment_loader(const std::shared_ptr<AgentApp>& app);

}  // namespace agent::app
