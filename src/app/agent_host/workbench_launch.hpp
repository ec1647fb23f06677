// What a workbench start makes of its settings before it builds: the agent data directory, the
// working directory, the "openai" model values with their "${ENV:NAME}" references resolved, the
// portal log-in and shim flags and the access token. Reading the environment only; nothing here
// sets a variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_host/hosted_agent.hpp"
#include "app/agent_host/workbench_config.hpp"
#include "base/result.hpp"

namespace app::agent_host {

inline constexpr const char* kWorkbenchDisabledText = "工作台已在配置中停用(enabled=false)";
inline constexpr const char* kWorkbenchNotRunningText = "工作台未启动";
// Where the workbench bundle's sources come from, quoted when no UI directory is found.
inline constexpr const char* kWorkbenchSourceRepository = "github.com/quorvel/zel-agent";
// The random token's length in bytes (written as twice as many lowercase hex digits).
inline constexpr std::size_t kWorkbenchTokenBytes = 16;

// "找不到 zel-agent UI 资产(配置 uiDir，或确保已拉取 <repository> 依赖)".
std::string workbench_ui_not_found_text();

// `dataDir` trimmed, "~/" expanded; when empty, the application data directory joined with
// "zel-agent" (its error text when it has none).
base::Result<std::filesystem::path> resolve_agent_data_dir(const WorkbenchConfig& config,
                                                           const DataDirFn& app_data_dir);

// `workdir` trimmed, "~/" expanded; when empty, $HOME; without HOME ".".
std::filesystem::path resolve_work_dir(const WorkbenchConfig& config);
// `workdir` trimmed and "~/" expanded, when it is set: the folder of the default workspace.
std::optional<std::filesystem::path> configured_work_dir(const WorkbenchConfig& config);

// A value longer than six characters of the form "${ENV:NAME}" stands for the variable NAME when
// it is set and holds valid UTF-8; otherwise, and for any other value, the value itself.
std::string resolve_env_reference(std::string_view value);

// The mode "openai" (exactly): base URL and key resolved, the trimmed name when not empty. Any
// other mode: none (the framework's own model settings apply).
std::optional<OpenAiModelValues> openai_model_values(const ZelModelCfg& model);

// `login` is "portal", ASCII letters compared without case.
bool is_portal_login(std::string_view login);

// `shim` exactly "on": true; "off": false; anything else: not a portal log-in.
bool resolve_shim(std::string_view shim, bool portal_login);

// `token` exactly as written: "" and "auto" give 32 fresh lowercase hex digits from getrandom,
// "off" the empty token (no check), anything else itself.
base::Result<std::string> resolve_token(std::string_view token);

// "http://127.0.0.1:<port>/?t=<token>", unescaped.
std::string workbench_url(std::uint16_t port, std::string_view token);

}  // namespace app::agent_host
