#include "agent/app/hooks/hook_rows_view.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/core/run_files.hpp"

namespace agent::app {

std::vector<base::Json> workspace_hook_rows_json(const std::vector<HookRowStatus>& rows) {
  std::vector<base::Json> out;
  out.reserve(rows.size());
  for (const HookRowStatus& status : rows) {
    base::Json value = hook_row_to_value(status.row);
    value["digest"] = status.digest;
    value["trusted"] = status.trusted;
    if (!status.changed.empty()) {
      value["changed"] = status.changed;
      value["lapse"] = run_files_lapse_text(status.changed);
    }
    out.push_back(std::move(value));
  }
  return out;
}

std::vector<base::Json> plugin_hook_rows_json(const std::vector<HookSpec>& hooks) {
  std::vector<base::Json> out;
  out.reserve(hooks.size());
  for (const HookSpec& hook : hooks) {
    base::Json value = base::Json::object();
    value["plugin"] = hook.plugin;
    value["event"] = hook.event;
    value["matcher"] = hook.matcher;
    value["command"] = hook.program;
    value["args"] = hook.args;
    // The environment decides what a harmless-looking program runs (LD_PRELOAD, BASH_ENV, …): its
    // names are shown, never its values, which may be the user's configured keys.
    base::Json env = base::Json::array();
    for (const auto& [name, text] : hook.env) env.push_back(name);
    value["env"] = std::move(env);
    value["digest"] = hook.fingerprint;
    out.push_back(std::move(value));
  }
  return out;
}

std::vector<base::Json> mark_plugin_hook_rows(std::vector<base::Json> rows) {
  for (base::Json& row : rows) {
    row["source"] = "plugin";
    row["type"] = "process";
  }
  return rows;
}

}  // namespace agent::app
