// How often the window loads its page again after the page's web process ended under it.
//
// A page that dies soon after every start (a broken graphics driver aborts it at start, a stored
// message kills it each time it is drawn) would otherwise be loaded again for ever, the window
// flickering between a blank and a dying page. Every ending within a short time of the page's
// start, or before the page called the back end at all, counts toward the bound, whatever the page
// called before it ended; an ending after the page ran for longer starts the count again. Past the
// bound the window stops loading the page and says so.
#pragma once

#include <chrono>
#include <utility>

namespace shell {

class ReloadBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Loads in a row that may end soon after their start before the window stops.
  static constexpr int kReloads = 3;
  // An ending this soon after the page's start counts toward the bound.
  static constexpr std::chrono::seconds kShortLife{30};

  // A load of the page was asked for at `at` (the first one, a reload, another try).
  void loaded(Clock::time_point at);
  // The page called the back end; true for its first call since it was loaded.
  bool called() { return !std::exchange(called_, true); }
  // The page's web process ended at `at`: true when the page is to be loaded again, false when the
  // bound is reached.
  bool ended(Clock::time_point at);
  // The user asked for another try: a new round with the full bound.
  void reset() { endings_ = 0; }

  // The endings in a row that counted, the last one included.
  int endings() const { return endings_; }
  // How long the page had lived when its web process ended last.
  Clock::duration last_life() const { return last_life_; }

 private:
  Clock::time_point loaded_at_{};
  Clock::duration last_life_{};
  bool called_ = false;
  int endings_ = 0;
};

}  // namespace shell
