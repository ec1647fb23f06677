#include "app/runtime/app_run.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/embedded_ui.hpp"
#include "base/log.hpp"
#include "base/log_setup.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "shell/app_window.hpp"
#include "shell/autostart.hpp"
#include "shell/main_thread.hpp"
#include "shell/single_instance.hpp"

namespace app::runtime {
namespace app_run_detail {

constexpr base::Logger kLog{"quorvel_app_lib::runtime"};

// The main window, reachable from callbacks posted to the main thread.
shell::AppWindow* g_main_window = nullptr;

bool has_arg(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == wanted) return true;
  }
  return false;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Logging: every failure skips the rest silently and start-up goes on without logs.
void start_logging() {
  auto data_dir = base::ensure_app_data_dir();
  if (!data_dir) return;
  const std::filesystem::path logs = *data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return;
  if (!base::init_logging(logs)) return;
  kLog.info("quorvel app 日志已启动 → " + logs.string());
}

// Shows, un-minimises and focuses the main window (a second start asked for it).
void show_main_window() {
  if (g_main_window != nullptr) g_main_window->focus();
}

// SIGINT and SIGTERM ask the loop to end, as closing the last window does.
gboolean on_exit_signal(gpointer) {
  kLog.info("exit requested by signal");
  shell::quit_main_loop();
  return G_SOURCE_CONTINUE;
}

bool invoke_handler(const shell::IpcRequest&, shell::IpcReply) {
  // The command table is not in place yet: every name is answered as unknown.
  return false;
}

}  // namespace app_run_detail

namespace ard = app_run_detail;

int app_run(int argc, char** argv) {
  if (!shell::open_display(argc, argv)) {
    std::fputs("TILVARON: no graphical display (DISPLAY is not set or cannot be opened)\n", stderr);
    return kExitNoDisplay;
  }
  shell::bind_main_thread();

  // One instance per user: a later start hands over its command line and ends.
  shell::InstanceMessage self_message{std::vector<std::string>(argv, argv + argc), ard::current_dir()};
  auto claim = shell::SingleInstance::claim(
      shell::default_instance_dir(), self_message,
      [](shell::InstanceMessage) { shell::post([] { ard::show_main_window(); }); });
  if (claim && claim->handed_over) return kExitOk;
  if (!claim)
    std::fprintf(stderr, "TILVARON: single instance unavailable: %s\n", claim.error().message.c_str());

  ard::start_logging();

  base::Runtime runtime;

  shell::WindowConfig config;
  config.automation = ard::has_arg(argc, argv, "--automation");
  auto window = shell::AppWindow::create(config, embedded_ui_assets(), ard::invoke_handler);
  ard::g_main_window = window.get();

  if (ard::has_arg(argc, argv, shell::kHiddenArg)) {
    window->hide();
  } else {
    window->show();
  }

  g_unix_signal_add(SIGINT, ard::on_exit_signal, nullptr);
  g_unix_signal_add(SIGTERM, ard::on_exit_signal, nullptr);

  shell::run_main_loop();

  ard::kLog.info("quorvel app ends");
  ard::g_main_window = nullptr;
  window.reset();
  runtime.stop();
  runtime.join();
  base::stop_logging();
  return kExitOk;
}

}  // namespace app::runtime
