// Start-up of the desktop application and its run until the main loop ends.
#pragma once

namespace app::runtime {

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoDisplay = 2;
inline constexpr int kExitTrayFailed = 1;

// Runs the application; answers the process's exit code.
int app_run(int argc, char** argv);

}  // namespace app::runtime
