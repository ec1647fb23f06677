// What ties the hub's connectors to their connection runs: one asynchronous lock per connector
// (connecting and disconnecting one connector never overlap), the names whose disconnect was asked
// while that lock was held, each connected connector's notification task, and the connection runs
// under way (so a shutdown can end one still waiting for its server).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async_mutex.hpp"

namespace agent::app {

// The handle of a connector's notification task: aborting stops it at its next wait, and an
// update it had not yet applied is not applied.
class ConnectorTask {
 public:
  explicit ConnectorTask(boost::asio::any_io_executor executor);

  // Signals the task; it does not wait for the task to end. The second call does nothing.
  void abort();
  bool aborted() const { return aborted_->load(); }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Bound to the task when it is spawned.
  boost::asio::cancellation_slot slot() { return signal_->slot(); }
  // Kept by the task's completion handler so the signal outlives the task.
  std::shared_ptr<boost::asio::cancellation_signal> signal() const { return signal_; }
  std::shared_ptr<std::atomic<bool>> aborted_flag() const { return aborted_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

class ConnectorLinks {
 public:
  ConnectorLinks() = default;
  ConnectorLinks(const ConnectorLinks&) = delete;
  ConnectorLinks& operator=(const ConnectorLinks&) = delete;
  ~ConnectorLinks();  // flags every notification task as aborted

  // The connector's lock, made on first use and never removed.
  std::shared_ptr<base::AsyncMutex> connector_lock(std::string_view name);

  void mark_pending_disconnect(std::string_view name);
  // Removes the mark; true when it was there.
  bool take_pending_disconnect(std::string_view name);
  bool has_pending_disconnect(std::string_view name) const;

  // Removes the connector's task and aborts it.
  void abort_task(std::string_view name);
  // Records the task; one already recorded is dropped without being aborted.
  void put_task(std::string_view name, ConnectorTask task);
  bool has_task(std::string_view name) const;

  // Records a connection run (its handle's executor is the run's strand) until end_connect_run;
  // the answer identifies it. None once cancel_connect_runs has been called: the run must not
  // start.
  std::optional<std::uint64_t> add_connect_run(ConnectorTask run);
  void end_connect_run(std::uint64_t id);
  // Cancels every recorded run where it runs: one waiting for its server ends at once, as a
  // cancelled run does. From then on no run is recorded (the application is closing).
  void cancel_connect_runs();
  std::size_t connect_run_count() const;

 private:
  std::mutex locks_lock_;  // the map of connector locks, held only for a look-up or an insert
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> connect_locks_;
  mutable std::mutex pending_lock_;  // "pending disconnect lock"
  std::set<std::string, std::less<>> pending_disconnects_;
  mutable std::mutex tasks_lock_;  // "tasks lock"
  std::map<std::string, ConnectorTask, std::less<>> tasks_;
  mutable std::mutex runs_lock_;  // "connect runs lock": the runs and `closing_`
  std::uint64_t next_run_ = 0;
  std::map<std::uint64_t, ConnectorTask> runs_;
  bool closing_ = false;
};

}  // namespace agent::app
