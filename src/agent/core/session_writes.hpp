// The files a session's calls wrote, read back from its log: what a card of a later call that runs
// one of them says the session itself put there.
#pragma once

#include <filesystem>
#include <vector>

#include "agent/core/event_log.hpp"
#include "agent/core/tool_registry.hpp"

namespace agent {

// Where each write of a call that ended well landed: the members the tool's descriptor names as
// written paths and the paths the tool itself names (Tool::write_paths), a relative one joined to
// `root`, every link on the way followed; and for a sub-agent's `task`, the paths its answer names
// as `written_paths` (where that sub-agent's own calls wrote). Calls of tools no longer filed are
// passed over.
std::vector<std::filesystem::path> session_written_paths(const EventLog& log, const ToolRegistry& tools,
                                                         const std::filesystem::path& root);

}  // namespace agent
