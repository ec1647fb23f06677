// The shell tool: one command line run by the selected command interpreter in the call's working
// directory, through the runner (proc_runner.hpp).
//
// Selection (once per process): ZEL_AGENT_SHELL when it names sh, bash, pwsh, powershell or cmd
// (a bare name, or a path to an existing file of that name); else "bash" in the absolute
// directories of PATH, then "sh" in them, else "/bin/sh".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool.hpp"

namespace agent {

enum class ShellKind { Sh, PowerShell, Cmd };

struct Shell {
  std::string exe;
  ShellKind kind = ShellKind::Sh;
  bool operator==(const Shell&) const = default;
};

// "sh", "pwsh/powershell", "cmd": the kind as the tool's description names it.
std::string_view shell_kind_label(ShellKind kind);
// "Sh", "PowerShell", "Cmd": the kind as the selection's log line names it.
std::string_view shell_kind_name(ShellKind kind);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
using IsFile = std::function<bool(const std::string& path)>;

// Chooses the interpreter. An override that is not taken leaves its warning line in `warning`.
Shell shell_detect(const EnvLookup& env, std::string_view path_text, const IsFile& is_file,
                   std::string* warning = nullptr);

// The process-wide choice: shell_detect over this process's environment on first use, logged once.
const Shell& selected_shell();

// The argument list (the interpreter first) that runs `cmd`, or the refusal of a multi-line command
// under cmd.
std::expected<std::vector<std::string>, std::string> shell_command_line(const Shell& shell,
                                                                        const std::string& cmd);

// selected_shell + shell_command_line + proc_run_with_timeout; a refusal answers {"ok": false, "error"}.
boost::asio::awaitable<Json> proc_run_shell(std::string cmd, std::filesystem::path cwd,
                                            std::uint64_t timeout_ms, std::optional<CancelToken> cancel);

inline constexpr std::uint64_t kShellDefaultTimeoutMs = 30000;

// What a shell call runs: its command line, where and for how long; read from the arguments and the
// context before anything runs.
struct ShellCall {
  std::string cmd;
  std::filesystem::path cwd;
  std::uint64_t timeout_ms = kShellDefaultTimeoutMs;
};
// The call's arguments, or the tool's refusal ("shell: 'cmd' is required", a working directory
// that cannot be told).
std::expected<ShellCall, ToolOutput> shell_call_arguments(const Json& args, const ToolContext& ctx);

class ShellTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;
};

// A whole non-negative integer written without sign, fraction or exponent; else nothing.
std::optional<std::uint64_t> plain_unsigned(const Json& value);

}  // namespace agent
