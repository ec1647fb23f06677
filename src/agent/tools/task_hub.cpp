#include "agent/tools/task_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include "agent/core/text_measure.hpp"
#include "base/exception_text.hpp"

namespace agent {

Json subtask_listing_json(const std::vector<SubtaskInfo>& rows) {
  Json out = Json::array();
  for (const SubtaskInfo& row : rows) {
    Json item = Json::object();
    item["task_id"] = row.task_id;
    item["description"] = row.description;
    item["subagent_type"] = row.subagent_type;
    item["background"] = row.background;
    item["started_at_ms"] = row.started_at_ms;
    out.push_back(std::move(item));
  }
  return out;
}

void ChildSlot::release() {
  if (!hub_) return;
  const std::shared_ptr<TaskHub> hub = std::move(hub_);
  hub_.reset();
  hub->release_child_slot(parent_);
}

std::shared_ptr<TaskHub> TaskHub::create(std::uint64_t max_depth) {
  return std::make_shared<TaskHub>(max_depth);
}

void TaskHub::set_agent(const std::shared_ptr<Agent>& agent) {
  std::lock_guard hold(slots_lock_);
  if (agent_set_) return;
  agent_ = agent;
  agent_set_ = true;
}

void TaskHub::set_completion_injector(CompletionInjector injector) {
  auto offered = std::make_shared<const CompletionInjector>(std::move(injector));
  std::lock_guard hold(slots_lock_);
  if (!injector_) injector_ = std::move(offered);
}

void TaskHub::set_event_sink(SubagentEventSink sink) {
  auto offered = std::make_shared<const SubagentEventSink>(std::move(sink));
  std::lock_guard hold(slots_lock_);
  if (!sink_) sink_ = std::move(offered);
}

std::shared_ptr<Agent> TaskHub::agent() const {
  std::lock_guard hold(slots_lock_);
  return agent_.lock();
}

std::shared_ptr<const CompletionInjector> TaskHub::completion_injector() const {
  std::lock_guard hold(slots_lock_);
  return injector_;
}

std::shared_ptr<const SubagentEventSink> TaskHub::event_sink() const {
  std::lock_guard hold(slots_lock_);
  return sink_;
}

void TaskHub::register_subtask(const std::string& parent, ActiveSubtask task) {
  std::lock_guard hold(cancels_lock_);
  cancels_[parent].push_back(std::move(task));
}

std::vector<SubtaskInfo> TaskHub::list(const std::string& parent) const {
  std::vector<SubtaskInfo> out;
  std::lock_guard hold(cancels_lock_);
  const auto found = cancels_.find(parent);
  if (found == cancels_.end()) return out;
  for (const ActiveSubtask& t : found->second)
    out.push_back(SubtaskInfo{t.task_id, t.description, t.subagent_type, t.started_at_ms, t.background});
  return out;
}

std::vector<std::string> TaskHub::cancel_all(const std::string& parent) {
  std::vector<ActiveSubtask> taken;
  {
    std::lock_guard hold(cancels_lock_);
    const auto found = cancels_.find(parent);
    if (found == cancels_.end()) return {};
    taken = std::move(found->second);
    cancels_.erase(found);
  }
  std::vector<std::string> ids;
  ids.reserve(taken.size());
  for (const ActiveSubtask& t : taken) ids.push_back(t.task_id);
  for (const ActiveSubtask& t : taken) t.cancel.cancel();
  return ids;
}

void TaskHub::unregister(const std::string& parent, const std::string& task_id) {
  std::lock_guard hold(cancels_lock_);
  const auto found = cancels_.find(parent);
  if (found == cancels_.end()) return;
  std::erase_if(found->second, [&](const ActiveSubtask& t) { return t.task_id == task_id; });
  if (found->second.empty()) cancels_.erase(found);
}

std::optional<ChildSlot> TaskHub::acquire_child_slot(const std::string& parent) {
  {
    std::lock_guard hold(children_lock_);
    std::size_t& count = children_[parent];
    if (count >= kMaxChildrenPerSession) return std::nullopt;
    ++count;
  }
  return ChildSlot(shared_from_this(), parent);
}

std::size_t TaskHub::children(const std::string& parent) const {
  std::lock_guard hold(children_lock_);
  const auto found = children_.find(parent);
  return found == children_.end() ? 0 : found->second;
}

void TaskHub::release_child_slot(const std::string& parent) {
  std::lock_guard hold(children_lock_);
  const auto found = children_.find(parent);
  if (found == children_.end()) return;
  if (found->second > 0) --found->second;
  if (found->second == 0) children_.erase(found);
}

std::shared_ptr<SubagentEventContext> TaskHub::event_context(const std::string& task_id,
                                                             const std::string& parent) const {
  auto sink = event_sink();
  if (!sink) return nullptr;
  return std::make_shared<SubagentEventContext>(task_id, parent, std::move(sink));
}

std::string truncate_subagent_text(std::string text) {
  if (count_chars(text) <= kSubagentTextChars) return text;
  return std::string(first_chars(text, kSubagentTextChars)) + "（已截断）";
}

std::string task_result_receipt(std::string_view task_id, std::string_view state, std::string_view text) {
  std::string out = "<task_result id=\"";
  out += task_id;
  out += "\" state=\"";
  out += state;
  out += "\">";
  out += text;
  out += "</task_result>";
  return out;
}

TurnScope subagent_scope(const TurnScope& caller, std::uint64_t caller_depth,
                         std::vector<std::string> lineage, std::string parent_session_id) {
  TurnScope scope = caller;
  // The caller's lists stay in force; its model choice does not: the sub-agent runs on the model
  // its profile resolves to.
  if (auto overrides = caller.turn_overrides(); overrides && overrides->model) {
    overrides->model = nullptr;
    scope = scope.with_turn_overrides(std::move(*overrides));
  }
  return scope.with_subagent_parent_session(std::move(parent_session_id))
      .with_subagent_lineage(std::move(lineage))
      .with_in_subtask(true)
      .with_subagent_depth(caller_depth + 1);
}

boost::asio::awaitable<std::expected<std::string, AgentError>> run_background_subagent(
    std::shared_ptr<Agent> subagent, std::shared_ptr<SubagentEventContext> events, std::string prompt,
    std::string system, CancelToken cancel, RootList roots, std::string task_id,
    std::string parent_session_id, std::vector<std::string> lineage, std::uint64_t caller_depth,
    TurnScope caller_scope) {
  TurnScope scope =
      subagent_scope(caller_scope, caller_depth, std::move(lineage), std::move(parent_session_id));
  Conversation conversation(std::move(task_id));
  conversation.system = std::move(system);
  if (events) add_event_listener(conversation.log, std::move(events));
  std::optional<CallerIdentity> identity = scope.caller_identity();
  TurnResult result =
      co_await run_subagent_turn(std::move(subagent), conversation, std::move(prompt), nullptr,
                                 std::move(identity), std::move(cancel), std::move(roots), std::move(scope));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->final_text.value_or(std::string());
}

boost::asio::awaitable<void> run_background_completion(BackgroundRun run) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto events = run.hub->event_context(run.task_id, run.parent_session_id);
  std::string state;
  std::string text;
  try {
    auto outcome = co_await asio::co_spawn(
        executor,
        run_background_subagent(std::move(run.subagent), std::move(events), std::move(run.prompt),
                                std::move(run.system), run.cancel, std::move(run.roots), run.task_id,
                                run.parent_session_id, std::move(run.lineage), run.caller_depth,
                                run.caller_scope),
        asio::use_awaitable);
    if (outcome) {
      state = "completed";
      text = truncate_subagent_text(std::move(*outcome));
    } else {
      state = "failed";
      text = truncate_subagent_text("子任务执行失败：" + outcome.error().display());
    }
  } catch (const std::exception& failure) {
    state = "failed";
    text = "子任务异常终止：" + base::exception_text(failure);
  } catch (...) {
    state = "failed";
    text = "子任务异常终止：未知异常";
  }
  run.hub->unregister(run.parent_session_id, run.task_id);
  std::string receipt = task_result_receipt(run.task_id, state, text);
  if (run.injector && *run.injector) {
    try {
      co_await (*run.injector)(run.parent_session_id, std::move(receipt));
    } catch (const std::exception& failure) {
      const std::string line =
          "[subagent] 后台结果注入会话 " + run.parent_session_id + " 失败：" + failure.what() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  run.slot.release();
}

}  // namespace agent
