// The registrations of a running session turn: the application's map of running turns (session id
// to the turn's cancel token) and its map of plan flags. A TurnGuard is held for the whole turn and
// removes the session from both maps on every way out (end, error, cancellation, unwinding), so a
// session never stays marked as running after its turn is gone.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/core/turn_scope.hpp"

namespace agent::app {

struct ActiveTurns {
  std::mutex lock;  // "active turns lock": guards `turns`
  std::unordered_map<std::string, CancelToken> turns;
};

struct PlanFlags {
  std::mutex lock;  // "plan flags lock": guards `flags`
  std::unordered_map<std::string, PlanModeFlag> flags;
};

// Removes the session from the running turns, then from the plan flags (the two locks are never held
// together); an entry already gone is fine. Either map may be null.
void release_turn_guard(const std::string& session_id, ActiveTurns* turns, PlanFlags* flags);

class TurnGuard {
 public:
  TurnGuard(std::string session_id, std::shared_ptr<ActiveTurns> turns, std::shared_ptr<PlanFlags> flags)
      : session_id_(std::move(session_id)), turns_(std::move(turns)), flags_(std::move(flags)) {}
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { release_turn_guard(session_id_, turns_.get(), flags_.get()); }

 private:
  std::string session_id_;
  std::shared_ptr<ActiveTurns> turns_;
  std::shared_ptr<PlanFlags> flags_;
};

}  // namespace agent::app
