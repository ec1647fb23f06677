#include "agent/app/connectors/connector_links.hpp"

#include <vector>

#include "base/background.hpp"

namespace agent::app {

ConnectorTask::ConnectorTask(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)),
      signal_(std::make_shared<boost::asio::cancellation_signal>()),
      aborted_(std::make_shared<std::atomic<bool>>(false)) {}

void ConnectorTask::abort() {
  if (aborted_->exchange(true)) return;
  // The signal belongs to the task's executor: it is emitted there.
  base::start_job(executor_, "connector abort",
                  [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
}

ConnectorLinks::~ConnectorLinks() {
  // Only flagged: the runtime may already be gone. A flagged task ends at its next message, and
  // its channel closes with the hub's sessions.
  std::lock_guard lock(tasks_lock_);
  for (auto& [name, task] : tasks_) task.aborted_flag()->store(true);
}

std::shared_ptr<base::AsyncMutex> ConnectorLinks::connector_lock(std::string_view name) {
  std::lock_guard lock(locks_lock_);
  auto it = connect_locks_.find(name);
  if (it == connect_locks_.end())
    it = connect_locks_.emplace(std::string(name), std::make_shared<base::AsyncMutex>()).first;
  return it->second;
}

void ConnectorLinks::mark_pending_disconnect(std::string_view name) {
  std::lock_guard lock(pending_lock_);
  pending_disconnects_.emplace(name);
}

bool ConnectorLinks::take_pending_disconnect(std::string_view name) {
  std::lock_guard lock(pending_lock_);
  auto it = pending_disconnects_.find(name);
  if (it == pending_disconnects_.end()) return false;
  pending_disconnects_.erase(it);
  return true;
}

bool ConnectorLinks::has_pending_disconnect(std::string_view name) const {
  std::lock_guard lock(pending_lock_);
  return pending_disconnects_.contains(name);
}

void ConnectorLinks::abort_task(std::string_view name) {
  std::optional<ConnectorTask> task;
  {
    std::lock_guard lock(tasks_lock_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return;
    task.emplace(std::move(it->second));
    tasks_.erase(it);
  }
  task->abort();
}

void ConnectorLinks::put_task(std::string_view name, ConnectorTask task) {
  std::lock_guard lock(tasks_lock_);
  tasks_.insert_or_assign(std::string(name), std::move(task));
}

bool ConnectorLinks::has_task(std::string_view name) const {
  std::lock_guard lock(tasks_lock_);
  return tasks_.find(name) != tasks_.end();
}

std::optional<std::uint64_t> ConnectorLinks::add_connect_run(ConnectorTask run) {
  std::lock_guard lock(runs_lock_);
  if (closing_) return std::nullopt;
  const std::uint64_t id = ++next_run_;
  runs_.emplace(id, std::move(run));
  return id;
}

void ConnectorLinks::end_connect_run(std::uint64_t id) {
  std::lock_guard lock(runs_lock_);
  runs_.erase(id);
}

void ConnectorLinks::cancel_connect_runs() {
  std::vector<ConnectorTask> runs;
  {
    std::lock_guard lock(runs_lock_);
    closing_ = true;
    for (auto& [id, run] : runs_) runs.push_back(run);
  }
  for (auto& run : runs) run.abort();
}

std::size_t ConnectorLinks::connect_run_count() const {
  std::lock_guard lock(runs_lock_);
  return runs_.size();
}

}  // namespace agent::app
