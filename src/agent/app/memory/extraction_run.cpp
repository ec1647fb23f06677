#include "agent/app/memory/extraction_run.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <set>

#include "agent/app/memory/extraction_log.hpp"
#include "agent/app/memory/extraction_texts.hpp"
#include "agent/app/memory/memory_dir_guard.hpp"
#include "agent/app/memory/memory_maintenance.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/step_loop.hpp"
#include "base/background.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace extraction_run_detail {

namespace fs = std::filesystem;

inline constexpr base::Logger kExtractionLog{"agent::app::memory_extraction"};

// The memory directory (created when missing) and the fact ids before the run.
struct RunStart {
  std::optional<fs::path> dir;
  std::set<std::string> before;
};

RunStart start_files(const fs::path& data_root, const std::string& workspace_id) {
  RunStart start;
  auto dir = ensure_memory_dir(data_root, workspace_id);
  if (!dir) return start;
  start.dir = std::move(*dir);
  if (auto scanned = scan_memory_entries(data_root, workspace_id)) {
    start.before = memory_entry_id_set(std::move(*scanned));
  }
  return start;
}

// After the agent turn: origin ids, canonical form and index when the turn succeeded, then the
// outcome and its log line. Gives the outcome.
std::string finish_files(const fs::path& data_root, const ExtractionJob& job, const TurnResult& result,
                         bool cancelled, std::set<std::string> before) {
  if (result) {
    (void)normalize_memory_entry_files(data_root, job.workspace_id, job.session_id);
    (void)rebuild_memory_index(data_root, job.workspace_id);
  }
  ExtractionEnd end;
  if (!result) end.error = result.error().display();
  end.cancelled = cancelled;
  end.before = std::move(before);
  if (auto scanned = scan_memory_entries(data_root, job.workspace_id)) {
    end.after = memory_entry_id_set(std::move(*scanned));
  }
  std::string outcome = extraction_outcome(end);
  const std::optional<std::string> final_text = result ? result->final_text : std::nullopt;
  append_extraction_log(data_root, job.session_id, job.from, job.to, outcome, final_text);
  return outcome;
}

std::string run_session_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::string(kExtractionSessionPrefix) + std::to_string(nanos < 0 ? 0 : nanos);
}

std::shared_ptr<Agent> extraction_agent(const ExtractionState& state, const ExtractionJob& job,
                                        const fs::path& dir) {
  GuardList guards;
  guards.add(memory_dir_guard(dir));
  for (auto& guard : builtin_guards(allow_all_authorizer()).guards) guards.add(std::move(guard));
  AgentPolicy policy;
  policy.roots = {dir};
  policy.max_steps = kExtractionMaxSteps;
  policy.approval = ApprovalPolicy::Auto;
  auto built = AgentBuilder{}
                   .with_guards(std::move(guards))
                   .with_policy(std::move(policy))
                   .with_tools(extraction_tools(state.services.tools))
                   .with_model(job.model)
                   .build();
  return built ? *built : nullptr;
}

TurnScope extraction_scope(const ExtractionJob& job) {
  std::vector<std::string> names(kExtractionToolNames.begin(), kExtractionToolNames.end());
  TurnOverrides overrides;
  overrides.tools = make_name_list(std::move(names));
  overrides.model = job.model;
  PolicyOverride limits;
  limits.max_steps = kExtractionMaxSteps;
  limits.approval = ApprovalPolicy::Auto;
  return TurnScope()
      .with_turn_overrides(std::move(overrides))
      .with_policy_override(limits)
      .with_turn_origin(TurnOrigin{TurnOrigin::kUnattended});
}

// The slot's part of the end of a run; gives the job to start next, with its token.
std::optional<std::pair<ExtractionJob, CancelToken>> settle_slot(ExtractionState& state,
                                                                 const ExtractionJob& job, bool succeeded) {
  std::optional<ExtractionJob> dropped;
  std::lock_guard hold(state.slots_lock);
  const auto it = state.slots.find(job.session_id);
  if (it == state.slots.end()) return std::nullopt;
  ExtractionSlot& slot = it->second;
  slot.running = false;
  slot.cancel.reset();
  if (succeeded) slot.cursor = std::max(slot.cursor, job.to);
  if (slot.closed) {
    dropped = std::move(slot.pending);  // released after the lock
    slot.pending.reset();
    return std::nullopt;
  }
  if (!slot.pending) return std::nullopt;
  ExtractionJob next = std::move(*slot.pending);
  slot.pending.reset();
  CancelToken token;
  slot.running = true;
  slot.cancel = token;
  return std::pair{std::move(next), std::move(token)};
}

struct RunEnd {
  std::optional<std::string> outcome;
  bool succeeded = false;
};

boost::asio::awaitable<RunEnd> extract(std::shared_ptr<ExtractionState> state, const ExtractionJob& job,
                                       CancelToken token) {
  RunEnd end;
  const auto& services = state->services;
  if (!services.data_root) co_return end;
  const fs::path data_root = *services.data_root;
  const std::string workspace_id = job.workspace_id;
  // Named before the wait: g++ 12 cannot keep a lambda temporary across co_await.
  std::move_only_function<RunStart()> begin = [data_root, workspace_id] {
    return start_files(data_root, workspace_id);
  };
  RunStart start = co_await base::run_blocking(services.blocking_pool, std::move(begin));
  if (!start.dir) co_return end;

  std::shared_ptr<Agent> agent = extraction_agent(*state, job, *start.dir);
  if (!agent) co_return end;
  Conversation conversation(run_session_id());
  conversation.system = memory_extraction_system_prompt(start.dir->string());
  TurnLoopArgs args;
  args.input = memory_extraction_user_message(job.existing_facts, job.conversation);
  args.roots = RootList{*start.dir};
  args.cancel = token;
  TurnScope scope = extraction_scope(job);
  TurnResult result = co_await run_turn_loop(agent, conversation, std::move(args), std::move(scope));

  const bool cancelled = token.is_cancelled();
  std::move_only_function<std::string()> finish = [data_root, &job, &result, cancelled,
                                                   before = std::move(start.before)]() mutable {
    return finish_files(data_root, job, result, cancelled, std::move(before));
  };
  end.outcome = co_await base::run_blocking(services.blocking_pool, std::move(finish));
  end.succeeded = result.has_value() && !cancelled;
  co_return end;
}

}  // namespace extraction_run_detail

namespace erd = extraction_run_detail;

void spawn_memory_extraction(std::shared_ptr<ExtractionState> state, ExtractionJob job, CancelToken token) {
  const base::Executor runtime = state->services.runtime;
  base::spawn_detached(runtime, "memory extraction",
                       memory_extraction_run(std::move(state), std::move(job), std::move(token)));
}

boost::asio::awaitable<void> memory_extraction_run(std::shared_ptr<ExtractionState> state, ExtractionJob job,
                                                   CancelToken token) {
  erd::RunEnd end;
  try {
    end = co_await erd::extract(state, job, token);
  } catch (const std::exception& e) {
    erd::kExtractionLog.warn("memory extraction run failed",
                             {{"session", job.session_id}, {"error", e.what()}});
  } catch (...) {
    erd::kExtractionLog.warn("memory extraction run failed", {{"session", job.session_id}});
  }
  auto next = erd::settle_slot(*state, job, end.succeeded);
  if (const auto& told = state->services.on_run_end) {
    told(ExtractionRunReport{job.session_id, job.from, job.to, end.outcome, end.succeeded});
  }
  if (next) spawn_memory_extraction(state, std::move(next->first), std::move(next->second));
}

}  // namespace agent::app
