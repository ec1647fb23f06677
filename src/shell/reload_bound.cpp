#include "shell/reload_bound.hpp"

namespace shell {

void ReloadBound::loaded(Clock::time_point at) {
  loaded_at_ = at;
  called_ = false;
}

bool ReloadBound::ended(Clock::time_point at) {
  last_life_ = at - loaded_at_;
  const bool soon = !called_ || last_life_ < kShortLife;
  endings_ = soon ? endings_ + 1 : 1;
  return endings_ <= kReloads;
}

}  // namespace shell
