// The application's own commands around the window: app_quit, which ends the process at the end
// of the page's quit sequence, and pick_attachment_files, the workbench's multi-file picker.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "app/ipc/dispatcher.hpp"

namespace shell {
class FileDialogs;
}

namespace app::ipc {

inline constexpr const char* kAttachmentPickFailedText = "附件选择任务失败：";

// What app_quit reaches of the tray: its quitting flag and the process exit (with the shell's
// clean-up). Nothing while the tray does not exist yet.
struct QuitTarget {
  std::atomic<bool>* quitting = nullptr;
  std::function<void(int code)> exit;
};
using QuitTargetLookup = std::function<std::optional<QuitTarget>()>;

struct AppCommandServices {
  QuitTargetLookup quit_target;
  // Used on the main thread only (the picker posts to it).
  shell::FileDialogs& dialogs;
};

base::Status register_app_commands(Dispatcher& dispatcher, const AppCommandServices& services);

}  // namespace app::ipc
