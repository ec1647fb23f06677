/*
 * Advertises the task tool and runs its calls, each of which gives one prompt to a newly built
 * sub-agent. The pre-approval check and the real call share one argument reader, so both apply the
 * same refusals in the same order; only the real call refreshes the profiles first. A call then
 * takes a slot, builds the sub-agent and registers it in the hub. From there it either hands
 * everything to a detached run and answers at once, or awaits the turn and reports its result. The
 * rules provider and the scope check can be replaced between calls, so both are read under one
 * mutex.
 */
#include "agent/tools/task_tool.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "agent/core/session_writes.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/core/tool_selection.hpp"
#include "agent/tools/subagent_setup.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"

namespace agent {

// Used when a profile's own system text is blank. It asks for the result itself as the last reply,
// because that reply is what the foreground call returns as `final`.
const std::string_view kDefaultSubagentSystem =
    "你是一个子智能体，专注完成被交办的**单一子任务**"
    "。可用工具就用工具，独立把任务做完（不要反问父级）。完成后用简洁"
    "中文给出**最终结果**"
    "，结论在前。你的最终回复就是交付给父级的结果本体：结论、数据、产出直接给出，不要写「任务已"
    "完成」之类的状态语（完成状态由系统另行呈现）。";

namespace task_tool_detail {

// Reached only when no profile is listed; otherwise the first listed name is the default.
constexpr std::string_view kDefaultType = "general-purpose";
constexpr std::string_view kDefaultDescription = "子任务";
constexpr std::string_view kBackgroundNote =
    "已在后台启动，完成后自动通知（<task_result> 消息送达本会话），勿轮询";

// The profiles the session may start: enabled and admitted by the scope's agent list.
std::vector<AgentSpec> listed_profiles(const std::optional<std::vector<AgentSpec>>& profiles,
                                       const TurnOverrides& overrides) {
  // An unreadable registry gives an empty list here, so the spec can still be built; the call
  // itself refuses that case separately.
  if (!profiles) return {};
  return admitted_agent_profiles(*profiles, overrides);
}

// Shared by the spec and the argument reader, so the default the model is told is chosen by the
// same rule as the one applied.
std::string default_type(const std::vector<AgentSpec>& listed) {
  return listed.empty() ? std::string(kDefaultType) : listed.front().name;
}

// The switch has no default label, so a compiler can warn when the enum gains a value; the last
// return covers values outside the enum.
std::string_view reason_name(TurnEndReason reason) {
  switch (reason) {
    case TurnEndReason::Completed:
      return "Completed";
    case TurnEndReason::MaxSteps:
      return "MaxSteps";
    case TurnEndReason::Stopped:
      return "Stopped";
    case TurnEndReason::Error:
      return "Error";
  }
  return "Error";
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// The pointer refers into `args` and holds only while that object lives unchanged. Null stands
// both for a missing key and for arguments that are no object.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

ToolCallResult fail(std::string message) { return json_error(std::move(message)); }

// Takes the record out of the hub when the call ends, also when it is abandoned mid-run.
struct Registration {
  std::shared_ptr<TaskHub> hub;
  std::string parent;
  std::string task_id;
  ~Registration() {
    if (hub) hub->unregister(parent, task_id);
  }
};

}  // namespace task_tool_detail

// The process id keeps apart processes running at the same time, and the shared atomic keeps apart
// the calls within one process.
std::string new_subtask_id() {
  // The time part never repeats in one process: a clock that reads the same (a coarse one, or two
  // threads at once) or goes back gives the one after the last id's.
  static std::atomic<std::int64_t> last{-1};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0. As `last` starts at -1, even then the first id gets 0.
  const std::int64_t nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::int64_t previous = last.load();
  std::int64_t taken = 0;
  do {
    // With 500 as the last value, a clock reading 500 or 480 gives 501, and one reading 900 gives
    // 900. When another thread gets in first, the failed exchange reloads `previous` and the
    // maximum is taken again.
    taken = std::max(nanos, previous + 1);
  } while (!last.compare_exchange_weak(previous, taken));
  return "subtask-" + std::to_string(::getpid()) + "-" + std::to_string(taken);
}

void TaskTool::set_rules(std::shared_ptr<ProjectRulesProvider> rules) {
  // Declared before the lock guard, so it is destroyed after the mutex is released: if this was
  // the last owner, the old provider's destructor runs outside the lock.
  std::shared_ptr<ProjectRulesProvider> replaced;
  std::lock_guard hold(rules_lock_);
  replaced = std::exchange(rules_, std::move(rules));
}

void TaskTool::set_scope_check(std::function<boost::asio::awaitable<bool>(bool refresh)> check) {
  std::lock_guard held(rules_lock_);
  scope_check_ = std::move(check);
}

std::shared_ptr<ProjectRulesProvider> TaskTool::rules() const {
  std::lock_guard hold(rules_lock_);
  return rules_;
}

std::shared_ptr<TaskTool> task_tool_with_rules(std::shared_ptr<TaskTool> tool,
                                               std::shared_ptr<ProjectRulesProvider> rules) {
  // `tool` must not be null. The same object is changed and returned, so other holders of it see
  // the new rules too.
  tool->set_rules(std::move(rules));
  return tool;
}

// The profile lines, the enum and the default all come from one reading of the registry under this
// scope's overrides, so they agree with each other within a spec.
ToolSpec TaskTool::spec_for(const TurnScope& scope) const {
  using namespace task_tool_detail;
  const std::vector<AgentSpec> listed =
      listed_profiles(registry_->read(), scope.turn_overrides().value_or(TurnOverrides{}));
  std::vector<std::string> lines;
  for (const AgentSpec& profile : listed) lines.push_back(agent_catalogue_line(profile));
  const std::string fallback = default_type(listed);
  std::string description =
      "把一个独立子任务交给指定类型的子智能体完成（隔离上下文、可多步用工具），返回其最终结果。用于并行拆解与"
      "只读"
      "调研（explore 类型只读，适合摸底/信息收集）。可选类型：\n" +
      join(lines, "\n") + "\n缺省 " + fallback +
      "。background=true 时后台执行：立即返回，完成后结果以 <task_result> "
      "消息自动送达本会话——不要轮询。prompt "
      "必须自包含（子智能体看不到本对话历史）。";

  Json properties = Json::object();
  properties["prompt"] = Json{{"type", "string"}, {"description", "交给子智能体的完整子任务描述（自包含）"}};
  properties["description"] =
      Json{{"type", "string"}, {"description", "可选：子任务 3-5 词短描述（便于展示）"}};
  Json type = Json::object();
  type["type"] = "string";
  type["enum"] = agent_name_values(listed);
  type["description"] = "子智能体类型；缺省 " + fallback;
  properties["subagent_type"] = std::move(type);
  properties["background"] =
      Json{{"type", "boolean"},
           {"description", "true = 后台执行（立即返回，完成后自动通知）；缺省 false 前台等待结果"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Only the prompt is required, as the argument reader has a fallback for each of the other
  // three.
  schema["required"] = Json::array({"prompt"});
  return tool_spec_with_params(tool_spec_new("task", std::move(description)), std::move(schema));
}

// The checks run in a fixed order and the first failure is the answer: prompt, depth, main agent,
// then profile. The scope check is awaited before the type is defaulted, since a refresh may
// change which profile comes first.
boost::asio::awaitable<std::expected<TaskCall, ToolOutput>> TaskTool::task_call_arguments(
    const Json& args, const ToolContext& ctx, bool refresh) const {
  using namespace task_tool_detail;
  using Refused = std::unexpected<ToolOutput>;
  // 1. Arguments.
  const Json* prompt_arg = member(args, "prompt");
  // A prompt of another JSON type is refused like a missing one, while an empty string passes.
  if (!prompt_arg || !prompt_arg->is_string()) co_return Refused(json_error("task: 'prompt' is required"));
  TaskCall call;
  call.prompt = prompt_arg->get<std::string>();
  const Json* description_arg = member(args, "description");
  call.description = description_arg && description_arg->is_string() ? description_arg->get<std::string>()
                                                                     : std::string(kDefaultDescription);
  const Json* background_arg = member(args, "background");
  // Only the JSON value true counts; the text "true" leaves the call in the foreground.
  call.background = background_arg && background_arg->is_boolean() && background_arg->get<bool>();
  call.overrides = ctx.scope.turn_overrides().value_or(TurnOverrides{});
  std::function<boost::asio::awaitable<bool>(bool)> check;
  {
    // The check is copied out so that the mutex is not held across the await below, and a
    // replacement made meanwhile does not touch the copy being run.
    std::lock_guard held(rules_lock_);
    check = scope_check_;
  }
  // Without a refresh, the profiles are judged only while they are those a refresh would leave.
  const bool current = check ? (co_await check(refresh)) || refresh : true;
  // A type named by the caller is kept even when the profiles may be stale. With none named and
  // stale profiles, `type` stays empty rather than naming a default that a refresh could change.
  const Json* type_arg = member(args, "subagent_type");
  if (type_arg && type_arg->is_string())
    call.type = type_arg->get<std::string>();
  else if (current)
    call.type = default_type(listed_profiles(registry_->read(), call.overrides));

  // 2. Depth.
  call.depth = ctx.scope.subagent_depth();
  // With a maximum of 2, callers at depth 0 and 1 may start a sub-agent and one at depth 2 is
  // refused.
  if (call.depth >= hub_->max_depth())
    co_return Refused(json_error("task: 子智能体递归深度已达上限 " + std::to_string(hub_->max_depth()) +
                                 "（拒绝继续 fan-out）"));
  // 3. The main agent.
  call.main = hub_->agent();
  if (!call.main) co_return Refused(json_error("task: 子智能体不可用（agent 句柄未注入或已释放）"));
  // Reached only without a refresh. The call comes back with no profile, so an unknown or disabled
  // type is not refused on stale data; the real call judges it.
  if (!current) co_return call;

  // 5. The profile.
  const auto profiles = registry_->read();
  if (!profiles) co_return Refused(json_error("子智能体注册表不可用"));
  // These names only fill the refusal texts. The decision rests on the three checks below, which
  // tell unknown, disabled and out of scope apart.
  const std::vector<std::string> admitted = admitted_agent_names(*profiles, call.overrides);
  const std::string available = admitted.empty() ? std::string("（无已启用类型）") : join(admitted, "、");
  const std::string& type = call.type;
  const auto found = std::ranges::find(*profiles, type, &AgentSpec::name);
  if (found == profiles->end())
    co_return Refused(json_error("task: 未知子智能体类型 '" + type + "'。可用：" + available));
  if (!found->enabled)
    co_return Refused(json_error("task: 子智能体类型 '" + type + "' 已停用。可用：" + available));
  if (!agent_allow_list_admits(call.overrides, type))
    co_return Refused(json_error("task: 子智能体类型 '" + type +
                                 "' 不在当前会话的可用范围（本会话限定的类型除外）。可用：" + available));
  call.profile = *found;
  co_return call;
}

boost::asio::awaitable<std::optional<ToolOutput>> TaskTool::refusal_before_approval(const Json& args,
                                                                                    const ToolContext& ctx) {
  // Stale profiles lead to no refusal on the type here, so passing this check does not promise
  // that the call will be accepted.
  co_return refusal_of(co_await task_call_arguments(args, ctx, false));
}

// Everything that can be refused is settled before the sub-task is registered, so a refused call
// leaves no record in the hub. After that the two modes part: the background branch returns at
// once, the foreground one suspends until the turn ends.
boost::asio::awaitable<ToolCallResult> TaskTool::call(Json args, const ToolContext& ctx) {
  using namespace task_tool_detail;
  auto read = co_await task_call_arguments(args, ctx, true);
  if (!read) co_return std::move(read.error());
  std::string prompt = std::move(read->prompt);
  std::string description = std::move(read->description);
  const bool background = read->background;
  // This reference and the one to `type` point into `read`, which must therefore stay in the
  // coroutine frame and keep these two members unmoved.
  const TurnOverrides& overrides = read->overrides;
  const std::string& type = read->type;
  const std::uint64_t depth = read->depth;
  const std::shared_ptr<Agent> main = read->main;
  // The dereference relies on the `true` passed above: it makes `current` true whatever the check
  // answers, so a successful read holds a profile.
  const AgentSpec profile = std::move(*read->profile);

  // 6. A running slot of the calling session.
  std::optional<ChildSlot> slot = hub_->acquire_child_slot(ctx.session_id);
  if (!slot)
    co_return fail("task: 子智能体并发已达上限 " + std::to_string(kMaxChildrenPerSession) +
                   "（等已有子任务完成后再派）");

  // 7-10. Tools, model and the sub-agent.
  ToolRegistry tools = subagent_tool_set(main->tools(), overrides.tools, profile);
  auto model = resolver_->resolve(profile.model);
  if (!model) co_return fail("task: 子智能体类型 '" + type + "' 的模型不可用：" + model.error());
  auto built = build_subagent(*main, std::move(*model), std::move(tools));
  if (!built) co_return fail("task: 子智能体装配失败：" + built.error().display());
  std::shared_ptr<Agent> subagent = std::move(*built);

  // 11-13. Id, system text, lineage.
  std::string task_id = new_subtask_id();
  // Trimming only decides whether the text is blank; a text that is not blank is used with its
  // white space.
  std::string system = base::trim_unicode_space(profile.system_prompt).empty()
                           ? std::string(kDefaultSubagentSystem)
                           : profile.system_prompt;
  if (const auto provider = rules()) {
    std::optional<std::filesystem::path> dir;
    // Only the first root selects the rules; without roots the provider is asked with no
    // directory.
    if (!ctx.roots.empty()) dir = ctx.roots.front();
    // The section is appended directly, with no separator added here.
    if (auto text = provider->rules_for(dir)) system += *text;
  }
  std::vector<std::string> lineage = ctx.scope.subagent_lineage();
  // The child's lineage is the caller's plus this type, on a copy, so the caller's scope is
  // unchanged.
  lineage.push_back(type);

  // 14. A background run needs somebody to deliver its receipt.
  auto injector = hub_->completion_injector();
  // Checked before registration and spawning, as the answer of a background run could reach nobody
  // without the injector.
  if (background && !injector)
    co_return fail("task: 后台执行不可用（当前环境未装配完成注入器）。请去掉 background 参数前台执行");

  // The same token goes into the hub's record and into the run, in both modes.
  CancelToken cancel;
  const auto started = static_cast<std::uint64_t>(base::now_unix_millis());
  hub_->register_subtask(ctx.session_id,
                         ActiveSubtask{task_id, description, type, started, background, cancel});

  if (background) {
    Json reply = Json::object();
    reply["task_id"] = task_id;
    reply["subagent_type"] = type;
    // Moved only now, because the record registered above needed the text too.
    reply["description"] = std::move(description);
    reply["background"] = true;
    reply["note"] = kBackgroundNote;
    // This call returns right after spawning, so the run must hold what it needs and cannot lean
    // on locals of this frame.
    BackgroundRun run{hub_,
                      std::move(subagent),
                      cancel,
                      std::move(*slot),
                      std::move(injector),
                      ctx.session_id,
                      std::move(task_id),
                      std::move(prompt),
                      std::move(system),
                      std::move(lineage),
                      depth,
                      ctx.roots,
                      ctx.scope};
    // The detached run is started on the executor that this call runs on.
    const auto executor = co_await boost::asio::this_coro::executor;
    base::spawn_detached(executor, "background sub-agent", run_background_completion(std::move(run)));
    co_return ToolOutput{std::move(reply), true};
  }

  // 15. Foreground: the call waits for the sub-agent's turn.
  Registration registration{hub_, ctx.session_id, task_id};
  // Lives in this frame because the turn works on it by reference and its log is read again after
  // the turn.
  Conversation conversation(task_id);
  conversation.system = std::move(system);
  // Attached before the turn starts, so that the listener is in place for its first event. Without
  // a sink the turn runs with no forwarding.
  if (auto sink = hub_->event_sink())
    add_event_listener(conversation.log,
                       std::make_shared<SubagentEventContext>(task_id, ctx.session_id, std::move(sink)));
  TurnScope scope = subagent_scope(ctx.scope, depth, std::move(lineage), ctx.session_id);
  std::optional<CallerIdentity> identity = ctx.scope.caller_identity();
  // `subagent` is moved into the turn below; this second owner keeps the agent alive for the tool
  // lookup when written paths are collected.
  const std::shared_ptr<Agent> ran = subagent;
  TurnResult result =
      co_await run_subagent_turn(std::move(subagent), conversation, std::move(prompt), nullptr,
                                 std::move(identity), cancel, ctx.roots, std::move(scope));
  // Done before the result is examined, so a failed turn leaves the list as early as a finished
  // one. `registration` covers the exits that do not reach this line.
  hub_->unregister(ctx.session_id, task_id);
  if (!result) co_return fail("task: 子智能体执行失败：" + result.error().display());
  Json reply = Json::object();
  reply["task_id"] = task_id;
  // A turn that ended without a final text reports an empty string; `reason` tells how it ended.
  reply["final"] = truncate_subagent_text(result->final_text.value_or(std::string()));
  reply["steps"] = result->steps;
  reply["reason"] = reason_name(result->reason);
  reply["events"] = conversation.log.events.size();
  // What the sub-agent's calls wrote counts as the session's own writes: a later card that runs one
  // of those files says the session wrote it.
  Json written = Json::array();
  for (const auto& path : session_written_paths(
           conversation.log, ran->tools(), ctx.roots.empty() ? std::filesystem::path() : ctx.roots.front()))
    written.push_back(path.string());
  // The key is left out when nothing was written, so readers must treat its absence as an empty
  // list.
  if (!written.empty()) reply["written_paths"] = std::move(written);
  co_return ToolOutput{std::move(reply), true};
}

}  // namespace agent
