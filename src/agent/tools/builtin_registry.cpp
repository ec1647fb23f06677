#include "agent/tools/builtin_registry.hpp"

#include <cmath>
#include <memory>

#include "agent/tools/apply_patch.hpp"
#include "agent/tools/chart_tool.hpp"
#include "agent/tools/clock_tool.hpp"
#include "agent/tools/data_describe.hpp"
#include "agent/tools/fs_tools.hpp"
#include "agent/tools/git/git_tool.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/plan_tool.hpp"
#include "agent/tools/repo_map_tool.hpp"
#include "agent/tools/run_tests_tool.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/sleep_tool.hpp"
#include "agent/tools/tool_args.hpp"

namespace agent {

ToolRegistry builtin_tool_registry(base::Executor blocking_pool) {
  // What git calls of a run that was killed left behind goes before this run's calls make their own.
  git_sweep_private_folders();
  ToolRegistry registry = tool_registry_new();
  // The order of registration is fixed; the program tools (git, run_tests) are filed at their
  // marked place. The search tools walk and read on the blocking pool.
  registry.register_tool(std::make_shared<EchoTool>())
      .register_tool(std::make_shared<ClockTool>())
      .register_tool(std::make_shared<AddTool>())
      .register_tool(std::make_shared<DangerRmTool>())
      .register_tool(std::make_shared<FsReadTool>())
      .register_tool(std::make_shared<FsWriteTool>())
      .register_tool(std::make_shared<FsEditTool>())
      .register_tool(std::make_shared<FsRemoveTool>())
      .register_tool(std::make_shared<ApplyPatchTool>())
      .register_tool(std::make_shared<ShellTool>())
      .register_tool(std::make_shared<SleepTool>())
      .register_tool(std::make_shared<tools::GrepTool>(blocking_pool))
      .register_tool(std::make_shared<tools::GlobTool>(blocking_pool))
      .register_tool(std::make_shared<GitTool>(blocking_pool))
      .register_tool(std::make_shared<RunTestsTool>())
      .register_tool(std::make_shared<tools::RepoMapTool>(blocking_pool))
      .register_tool(std::make_shared<UpdatePlanTool>())
      .register_tool(std::make_shared<DataDescribeTool>(std::move(blocking_pool)))
      .register_tool(std::make_shared<ChartTool>());
  return registry;
}

namespace builtin_registry_detail {

ToolTraits read_only_traits() {
  ToolTraits traits;
  traits.read_only = true;
  return traits;
}

}  // namespace builtin_registry_detail

namespace brd = builtin_registry_detail;

ToolSpec EchoTool::spec() const {
  Json params = {{"type", "object"},
                 {"properties", {{"text", {{"type", "string"}}}}},
                 {"required", Json::array({"text"})}};
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new("echo", "原样返回输入的 text 字段"), params),
      brd::read_only_traits());
}

boost::asio::awaitable<ToolCallResult> EchoTool::call(Json args, const ToolContext&) {
  const std::string* text = text_arg(args, "text");
  co_return ToolOutput{Json{{"text", text ? *text : std::string()}}, true};
}

ToolSpec AddTool::spec() const {
  Json params = {{"type", "object"},
                 {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}},
                 {"required", Json::array({"a", "b"})}};
  return tool_spec_with_traits(tool_spec_with_params(tool_spec_new("add", "返回 a + b"), params),
                               brd::read_only_traits());
}

boost::asio::awaitable<ToolCallResult> AddTool::call(Json args, const ToolContext&) {
  const Json* a = member_arg(args, "a");
  const Json* b = member_arg(args, "b");
  if (!a || !b || !a->is_number() || !b->is_number())
    co_return json_error("add: 'a' and 'b' must both be numbers");
  const double sum = a->get<double>() + b->get<double>();
  co_return ToolOutput{Json{{"sum", std::isfinite(sum) ? Json(sum) : Json(nullptr)}}, true};
}

ToolSpec DangerRmTool::spec() const {
  Json params = {{"type", "object"},
                 {"properties", {{"path", {{"type", "string"}}}}},
                 {"required", Json::array({"path"})}};
  ToolTraits traits;
  traits.high_risk = true;
  traits.approval = ApprovalMode::Always;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new("danger_rm", "【高危·演示】声明删除某路径（实际不执行，仅回显）"),
                            params),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> DangerRmTool::call(Json args, const ToolContext&) {
  const std::string* path = text_arg(args, "path");
  co_return ToolOutput{Json{{"would_delete", path ? *path : std::string()}, {"executed", false}}, true};
}

}  // namespace agent
