/*
 * Replays a session's log from start to end and collects the places its successful calls wrote to.
 * Tool invocations are remembered by call id; a later result with `ok` set finds its call there,
 * and the tool registry then supplies the paths that call names. Every raw path passes through one
 * last loop that makes it absolute, walks it and drops repeats.
 */
#include "agent/core/session_writes.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <variant>

#include "agent/core/approval_text.hpp"
#include "agent/core/tool.hpp"

namespace agent {

std::vector<std::filesystem::path> session_written_paths(const EventLog& log, const ToolRegistry& tools,
                                                         const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, const ToolCall*> invoked;  // by call id, the latest
  std::vector<fs::path> out;
  for (const SessionEvent& event : log.events) {
    if (const auto* call = std::get_if<EventKind::ToolInvoked>(&event.kind)) {
      // A repeated id replaces the earlier call, so a result pairs with the nearest invocation
      // before it. The pointers refer into `log.events`, which must not change during the walk.
      invoked[call->call.id] = &call->call;
      continue;
    }
    const auto* result = std::get_if<EventKind::ToolResult>(&event.kind);
    if (result == nullptr || !result->ok) continue;
    const auto found = invoked.find(result->call_id);
    if (found == invoked.end()) continue;
    const ToolCall& call = *found->second;
    const std::shared_ptr<Tool> tool = tools.get_tool(call.name);
    if (!tool) continue;
    std::vector<std::string> paths = tool->write_paths(call.input);
    // A sub-agent's task answers where its own calls wrote.
    if (call.name == "task" && result->output.is_object())
      if (const auto written = result->output.find("written_paths");
          written != result->output.end() && written->is_array())
        for (const Json& path : *written)
          if (path.is_string() && path.get_ref<const std::string&>().starts_with('/'))
            paths.push_back(path.get<std::string>());
    if (call.input.is_object())
      for (const std::string& param : tool->spec().traits.path_params)
        if (const auto member = call.input.find(param); member != call.input.end() && member->is_string())
          paths.push_back(member->get<std::string>());
    for (const std::string& raw : paths) {
      if (raw.empty() || raw.find('\0') != std::string::npos) continue;
      const fs::path given(raw);
      // With root /w, "a/b" becomes /w/a/b; without a root a relative path has no base and is
      // skipped.
      if (!given.is_absolute() && root.empty()) continue;
      fs::path landed(walked_path((given.is_absolute() ? given : root / given).string()));
      // Compared after walking, so two spellings of one place give one entry, in order of first
      // appearance.
      if (std::ranges::find(out, landed) == out.end()) out.push_back(std::move(landed));
    }
  }
  return out;
}

}  // namespace agent
