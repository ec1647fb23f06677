#include "agent/tools/shell.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/tools/proc_runner.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace agent::shell_detail {

inline constexpr base::Logger kLog{"agent::tools::proc"};

constexpr const char* kPowerShellPrefix =
    "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}\n";

std::optional<ShellKind> kind_of_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "sh" || name == "bash" || name == "sh.exe" || name == "bash.exe") return ShellKind::Sh;
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe")
    return ShellKind::PowerShell;
  if (name == "cmd" || name == "cmd.exe") return ShellKind::Cmd;
  return std::nullopt;
}

// The override when it is taken.
std::optional<Shell> override_shell(const std::string& value, const IsFile& is_file) {
  const std::filesystem::path path(value);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto kind = kind_of_name(name);
  if (!kind) return std::nullopt;
  // A bare name is found when the process starts; anything with a directory part must exist.
  if (value.find('/') != std::string::npos && !is_file(value)) return std::nullopt;
  return Shell{value, *kind};
}

bool regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace agent::shell_detail

namespace agent {

namespace asio = boost::asio;
namespace shd = shell_detail;

std::string_view shell_kind_label(ShellKind kind) {
  switch (kind) {
    case ShellKind::Sh:
      return "sh";
    case ShellKind::PowerShell:
      return "pwsh/powershell";
    case ShellKind::Cmd:
      return "cmd";
  }
  return "sh";
}

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Sh:
      return "Sh";
    case ShellKind::PowerShell:
      return "PowerShell";
    case ShellKind::Cmd:
      return "Cmd";
  }
  return "Sh";
}

Shell shell_detect(const EnvLookup& env, std::string_view path_text, const IsFile& is_file,
                   std::string* warning) {
  if (auto raw = env("ZEL_AGENT_SHELL")) {
    const std::string value(base::trim_unicode_space(*raw));
    if (!value.empty()) {
      if (auto chosen = shd::override_shell(value, is_file)) return *chosen;
      const std::string line =
          "[proc] ZEL_AGENT_SHELL=" + value +
          " 无效或不存在，已忽略（合法：sh/bash/pwsh/powershell/cmd 短名或其 .exe 路径）";
      if (warning != nullptr) *warning = line;
      shd::kLog.warn(line);
    }
  }
  // PATH pieces as they stand; only absolute ones are searched, never the current directory.
  std::vector<std::string_view> dirs;
  for (std::size_t start = 0;;) {
    const std::size_t colon = path_text.find(':', start);
    const std::string_view piece =
        path_text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (!piece.empty() && piece.front() == '/') dirs.push_back(piece);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (const char* name : {"bash", "sh"}) {
    for (std::string_view dir : dirs) {
      const std::string candidate = (std::filesystem::path(dir) / name).string();
      if (is_file(candidate)) return Shell{candidate, ShellKind::Sh};
    }
  }
  return Shell{"/bin/sh", ShellKind::Sh};
}

const Shell& selected_shell() {
  static const Shell shell = [] {
    const auto env = [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    const char* path = std::getenv("PATH");
    Shell chosen = shell_detect(env, path != nullptr ? path : "", shd::regular_file);
    shd::kLog.info("[proc] shell 解析：" + chosen.exe + "（" + std::string(shell_kind_name(chosen.kind)) +
                   "）");
    return chosen;
  }();
  return shell;
}

std::expected<std::vector<std::string>, std::string> shell_command_line(const Shell& shell,
                                                                        const std::string& cmd) {
  switch (shell.kind) {
    case ShellKind::Sh:
      return std::vector<std::string>{shell.exe, "-c", cmd};
    case ShellKind::PowerShell:
      return std::vector<std::string>{shell.exe, "-NoProfile", "-NonInteractive", "-Command",
                                      shd::kPowerShellPrefix + cmd};
    case ShellKind::Cmd: {
      std::size_t lines = 0;
      for (std::size_t start = 0; start < cmd.size();) {
        ++lines;
        const std::size_t lf = cmd.find('\n', start);
        if (lf == std::string::npos) break;
        start = lf + 1;
      }
      if (lines > 1)
        return std::unexpected("cmd.exe 不支持多行命令；请改写为单行，或设 ZEL_AGENT_SHELL 指向 pwsh/sh");
      return std::vector<std::string>{shell.exe, "/C", cmd};
    }
  }
  return std::unexpected("unknown shell");
}

asio::awaitable<Json> proc_run_shell(std::string cmd, std::filesystem::path cwd, std::uint64_t timeout_ms,
                                     std::optional<CancelToken> cancel) {
  auto argv = shell_command_line(selected_shell(), cmd);
  if (!argv) {
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = std::move(argv.error());
    co_return refused;
  }
  ProcRunRequest request;
  request.program = argv->front();
  request.args.assign(argv->begin() + 1, argv->end());
  request.cwd = std::move(cwd);
  request.timeout_ms = timeout_ms;
  request.cancel = std::move(cancel);
  co_return co_await proc_run_with_timeout(std::move(request));
}

std::optional<std::uint64_t> plain_unsigned(const Json& value) {
  // Parsed JSON gives non-negative integers the unsigned type; values built in code may be signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

ToolSpec ShellTool::spec() const {
  const std::string label(shell_kind_label(selected_shell().kind));
  ToolSpec spec = tool_spec_new(
      "shell", "在工作目录执行命令（当前平台 Linux · shell=" + label +
                   "），带超时，返回 exit_code/stdout/stderr。生成与 " + label +
                   " 兼容的命令；路径用 Linux 原生写法（/dir/file）。删除/移动等操作端到端用同一种 shell "
                   "完成，执行前确认目标路径；后台进程须重定向输出并脱离（如 nohup cmd >/dev/null 2>&1 "
                   "&），否则命令会等到超时。");
  Json params = Json::object();
  params["type"] = "object";
  Json props = Json::object();
  props["cmd"] = Json{{"type", "string"}, {"description", "与当前 shell 兼容的命令行"}};
  props["timeout_ms"] = Json{{"type", "integer"}, {"default", kShellDefaultTimeoutMs}};
  params["properties"] = std::move(props);
  params["required"] = Json::array({"cmd"});
  ToolTraits traits;
  traits.capability = "exec";
  traits.group = "exec";
  traits.memory_gate = true;
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(tool_spec_with_params(std::move(spec), std::move(params)), std::move(traits));
}

std::expected<ShellCall, ToolOutput> shell_call_arguments(const Json& args, const ToolContext& ctx) {
  const std::string* cmd = text_arg(args, "cmd");
  if (cmd == nullptr) return std::unexpected(json_error("shell: 'cmd' is required"));
  ShellCall call;
  call.cmd = *cmd;
  auto cwd = tool_work_dir(ctx);
  if (!cwd) return std::unexpected(json_error("shell: " + cwd.error()));
  call.cwd = std::move(*cwd);
  if (const Json* t = member_arg(args, "timeout_ms"))
    call.timeout_ms = plain_unsigned(*t).value_or(kShellDefaultTimeoutMs);
  return call;
}

asio::awaitable<ToolCallResult> ShellTool::call(Json args, const ToolContext& ctx) {
  auto call = shell_call_arguments(args, ctx);
  if (!call) co_return std::move(call.error());
  Json result =
      co_await proc_run_shell(std::move(call->cmd), std::move(call->cwd), call->timeout_ms, ctx.cancel);
  co_return ToolOutput{std::move(result), true};
}

std::optional<Json> ShellTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  return without_passed_over(args, {{"timeout_ms", ArgType::Count}});  // the default then
}

asio::awaitable<std::optional<ToolOutput>> ShellTool::refusal_before_approval(const Json& args,
                                                                              const ToolContext& ctx) {
  co_return refusal_of(shell_call_arguments(args, ctx));
}

}  // namespace agent
