/*
 * Holds the latest connection state and the latest upstream cause under one lock, and writes both
 * into the file on a change to either, so neither report erases the other.
 */
#include "gateway/gateway_state_report.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/json_writer.hpp"

namespace gateway {

StateReport::StateReport(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

void StateReport::connection(std::string_view state, std::string_view error) {
  std::lock_guard guard(lock_);
  state_ = state;
  error_ = error;
  write_locked();
}

void StateReport::upstream(std::string_view error) {
  std::lock_guard guard(lock_);
  // A repeated outcome, such as one success after another, returns here without rewriting the
  // file.
  if (upstream_error_ == error) return;
  upstream_error_ = error;
  write_locked();
}

// A failure to write changes nothing: the next change tries again.
void StateReport::write_locked() {
  if (!file_) return;
  base::Json out = base::Json::object();
  out["state"] = state_;
  out["error"] = error_;
  out["upstream_error"] = upstream_error_;
  (void)base::write_atomic(*file_, base::as_bytes(base::write_json_value(out)));
}

}  // namespace gateway
