#include "agent/tools/run_tests_tool.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/tools/proc_runner.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"

namespace agent::run_tests_tool_detail {

struct Marker {
  std::string_view entry;
  bool directory_only;
  std::string_view program;
  std::vector<std::string> args;
};

// Tested in this order; the first entry present decides.
const std::array<Marker, 7>& markers() {
  static const std::array<Marker, 7> table = {{
      {"Cargo.toml", false, "cargo", {"test"}},
      {"go.mod", false, "go", {"test", "./..."}},
      {"package.json", false, "npm", {"test", "--silent"}},
      {"pyproject.toml", false, "pytest", {"-q"}},
      {"pytest.ini", false, "pytest", {"-q"}},
      {"setup.cfg", false, "pytest", {"-q"}},
      {"tests", true, "pytest", {"-q"}},
  }};
  return table;
}

bool present(const std::filesystem::path& path, bool directory_only) {
  std::error_code ec;
  if (directory_only) return std::filesystem::is_directory(path, ec);
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

Json framed(std::string_view framework, std::string command, Json result) {
  Json out = Json::object();
  out["framework"] = framework;
  out["command"] = std::move(command);
  out["result"] = std::move(result);
  return out;
}

// A detected framework's command line as the result names it: the program and its arguments.
std::string command_line(const Marker& marker) {
  std::string command(marker.program);
  for (const auto& arg : marker.args) command += " " + arg;
  return command;
}

// What a call runs: the given command line, else the framework recognised in the working directory.
struct RunPlan {
  std::filesystem::path cwd;
  std::uint64_t timeout_ms = kRunTestsDefaultTimeoutMs;
  const std::string* command = nullptr;  // into the arguments
  const Marker* marker = nullptr;        // when no command is given
};

// The framework whose command line is `command`, as a card named it; null for none.
const Marker* marker_named(const std::string& command) {
  for (const auto& marker : markers())
    if (command_line(marker) == command) return &marker;
  return nullptr;
}

// The plan, or the tool's refusal; reads nothing but the marker entries of the working directory.
// A call put to approval without a command runs the framework its card named (`approved`, the
// arguments as the card showed them), whatever the marker entries say by the time it runs: another
// call of the same answer may have written one meanwhile.
std::expected<RunPlan, ToolOutput> run_plan(const Json& args, const ToolContext& ctx,
                                            const std::optional<Json>& approved = std::nullopt) {
  auto cwd = tool_work_dir(ctx);
  if (!cwd) return std::unexpected(json_error("run_tests: " + cwd.error()));
  RunPlan plan;
  plan.cwd = std::move(*cwd);
  if (const Json* t = member_arg(args, "timeout_ms"))
    plan.timeout_ms = plain_unsigned(*t).value_or(kRunTestsDefaultTimeoutMs);
  plan.command = text_arg(args, "command");
  if (plan.command != nullptr) return plan;
  if (approved) {
    const std::string* named = text_arg(*approved, "command");
    plan.marker = named != nullptr ? marker_named(*named) : nullptr;
    if (plan.marker != nullptr) return plan;
    return std::unexpected(json_error("run_tests: 审批卡片上没有可认出的测试命令（" +
                                      (named != nullptr ? *named : std::string("无")) +
                                      "），为免运行未经确认的命令，本次未执行；请重新调用"));
  }
  for (const auto& marker : markers()) {
    if (!present(plan.cwd / marker.entry, marker.directory_only)) continue;
    plan.marker = &marker;
    return plan;
  }
  return std::unexpected(json_error(
      "run_tests: 未识别测试框架（无 Cargo.toml/package.json/pyproject/go.mod/tests）；可用 command "
      "显式指定"));
}

}  // namespace agent::run_tests_tool_detail

namespace agent {

namespace asio = boost::asio;
namespace rtd = run_tests_tool_detail;

ToolSpec RunTestsTool::spec() const {
  Json props = Json::object();
  props["command"] = Json{{"type", "string"},
                          {"description", "可选：自定义测试命令（与当前 shell 兼容）；给了则忽略自动识别"}};
  props["timeout_ms"] = Json{{"type", "integer"}, {"default", kRunTestsDefaultTimeoutMs}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  ToolTraits traits;
  traits.capability = "exec";
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("run_tests",
                        "自动识别工作区(cargo/npm/pytest/go)并跑测试；或用 command 指定自定义测试命令"),
          std::move(params)),
      std::move(traits));
}

asio::awaitable<ToolCallResult> RunTestsTool::call(Json args, const ToolContext& ctx) {
  auto plan = rtd::run_plan(args, ctx, ctx.approved_arguments);
  if (!plan) co_return std::move(plan.error());
  if (const std::string* command = plan->command) {
    Json result = co_await proc_run_shell(*command, plan->cwd, plan->timeout_ms, ctx.cancel);
    co_return ToolOutput{rtd::framed("custom", *command, std::move(result)), true};
  }
  const rtd::Marker& marker = *plan->marker;
  std::string command = rtd::command_line(marker);
  ProcRunRequest request;
  request.program = std::string(marker.program);
  request.args = marker.args;
  request.cwd = plan->cwd;
  request.timeout_ms = plan->timeout_ms;
  request.cancel = ctx.cancel;
  Json result = co_await proc_run_with_timeout(std::move(request));
  co_return ToolOutput{rtd::framed(marker.program, std::move(command), std::move(result)), true};
}

std::optional<Json> RunTestsTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  // A command that is left out or no text, or arguments that are no object, leave the run to the
  // framework found in the working directory: the card names the command line that then runs.
  const bool command_passed_over = text_arg(args, "command") == nullptr;
  auto used = without_passed_over(args, {{"timeout_ms", ArgType::Count}});
  if (!command_passed_over) return used;
  if (!used) used = args.is_object() ? args : Json::object();
  used->erase("command");
  if (auto plan = rtd::run_plan(args, ctx); plan && plan->marker != nullptr)
    (*used)["command"] = rtd::command_line(*plan->marker);
  return used;
}

asio::awaitable<std::optional<ToolOutput>> RunTestsTool::refusal_before_approval(const Json& args,
                                                                                 const ToolContext& ctx) {
  co_return refusal_of(rtd::run_plan(args, ctx));
}

}  // namespace agent
