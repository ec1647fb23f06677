// One-shot timers on the main loop, for the tray's periodic work (blinking, the mute
// watch, the grace period of quitting). Callable from any thread; the function runs
// on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace shell {

void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace shell
