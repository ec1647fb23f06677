#include "agent/tools/run_tests_tool.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/proc_runner.hpp"
#include "agent/tools/run_tests_sources.hpp"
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

// What the plan runs beyond its program, as its card shows it.
RunSources plan_sources(const RunPlan& plan) {
  if (plan.command != nullptr) return command_sources(*plan.command, plan.cwd);
  std::vector<std::string> words{std::string(plan.marker->program)};
  words.insert(words.end(), plan.marker->args.begin(), plan.marker->args.end());
  return program_sources(words, plan.cwd);
}

// The card's members for what the plan runs: "runs" (what the command resolves to, and which of it
// this session's calls wrote) and "sources_digest" (the digest that binds those files to the run).
void add_sources(Json& shown, const RunPlan& plan, const ToolContext& ctx) {
  const RunSources sources = plan_sources(plan);
  // What the session wrote comes first: a script of megabytes cannot push it past the card's cut.
  std::string runs = written_note(sources.files, ctx.session_writes, plan.cwd);
  if (!sources.shown.empty()) runs += (runs.empty() ? "" : "\n") + sources.shown;
  if (!runs.empty()) shown["runs"] = runs;
  if (const std::string digest = sources_digest(sources.files); !digest.empty())
    shown["sources_digest"] = digest;
}

// A run whose files changed since its card was drawn: refused, naming them.
std::optional<ToolOutput> changed_since_card(const RunPlan& plan, const RunSources& sources,
                                             const Json& approved) {
  const std::string now = sources_digest(sources.files);
  const std::string* shown = text_arg(approved, "sources_digest");
  if (now == (shown != nullptr ? *shown : std::string())) return std::nullopt;
  std::string names;
  for (const auto& file : sources.files) {
    // A settings file bound while absent is named once it stands.
    if (std::error_code failed; !std::filesystem::exists(std::filesystem::symlink_status(file, failed)))
      continue;
    const auto relative = file.lexically_relative(plan.cwd);
    names += (names.empty() ? "" : "、") +
             (!relative.empty() && *relative.begin() != ".." ? relative.string() : file.string());
  }
  return json_error("run_tests: 审批卡片展示之后，测试要运行的内容已被改动（" + names +
                    "），为免运行未经确认的内容，本次未执行；请重新调用");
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
  // The files that decide what runs are held from before they are compared with the card until the
  // program ends: no call of the same answer rewrites them in between.
  const RunSources sources = rtd::plan_sources(*plan);
  std::optional<RepoRunHold> hold;
  if (!sources.files.empty()) {
    auto taken = repo_run_hold(sources.files);
    if (!taken) co_return json_error("run_tests: " + taken.error());
    hold.emplace(std::move(*taken));
  }
  if (ctx.approved_arguments)
    if (auto changed = rtd::changed_since_card(*plan, sources, *ctx.approved_arguments))
      co_return std::move(*changed);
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
  // Either way the card shows what the command resolves to.
  const bool command_passed_over = text_arg(args, "command") == nullptr;
  auto used = without_passed_over(args, {{"timeout_ms", ArgType::Count}});
  if (!used) used = args.is_object() ? args : Json::object();
  used->erase("runs");
  used->erase("sources_digest");
  if (command_passed_over) used->erase("command");
  auto plan = rtd::run_plan(args, ctx);
  if (!plan) return used;
  if (command_passed_over && plan->marker != nullptr) (*used)["command"] = rtd::command_line(*plan->marker);
  rtd::add_sources(*used, *plan, ctx);
  return used;
}

asio::awaitable<std::optional<ToolOutput>> RunTestsTool::refusal_before_approval(const Json& args,
                                                                                 const ToolContext& ctx) {
  co_return refusal_of(rtd::run_plan(args, ctx));
}

}  // namespace agent
