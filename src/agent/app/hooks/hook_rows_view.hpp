// The JSON objects of the workbench's hook settings: one per workspace row (with its digest and
// trust) and one per plug-in hook. Members keep the order written here.
#pragma once

#include <vector>

#include "agent/app/hooks/hooks_workspace.hpp"
#include "agent/app/hooks/runnable_hook.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// {"event","matcher","type","command","args","timeoutMs","digest","trusted"}; "timeoutMs" is the
// row's own limit or null, never the file's.
std::vector<base::Json> workspace_hook_rows_json(const std::vector<HookRowStatus>& rows);

// {"plugin","event","matcher","command","args","env":[the variables' names],"digest"} of each
// plug-in hook; the variables' values never leave.
std::vector<base::Json> plugin_hook_rows_json(const std::vector<HookSpec>& hooks);

// Each object with "source": "plugin" and then "type": "process" set (appended when new).
std::vector<base::Json> mark_plugin_hook_rows(std::vector<base::Json> rows);

}  // namespace agent::app
