#include "app/runtime/app_run.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/app/login_link_handover.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/desktop_services.hpp"
#include "app/agent_host/host_bindings.hpp"
#include "app/agent_host/keyring_key_store.hpp"
#include "app/agent_host/workbench_host.hpp"
#include "app/agent_host/workbench_launch.hpp"
#include "app/connection/connect_command.hpp"
#include "app/connection/nat_settings.hpp"
#include "app/connection/roaming.hpp"
#include "app/ipc/account_bindings.hpp"
#include "app/ipc/actbar_bindings.hpp"
#include "app/ipc/app_bindings.hpp"
#include "app/ipc/chat_bindings.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/ipc/roster_bindings.hpp"
#include "app/ipc/shell_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/ipc/ticker_bindings.hpp"
#include "app/ipc/update_bindings.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/llm/gateway_supervisor.hpp"
#include "app/llm/proxy_commands.hpp"
#include "app/local_store/catalog_db.hpp"
#include "app/local_store/connection_cache.hpp"
#include "app/local_store/ui_state.hpp"
#include "app/media/media_bindings.hpp"
#include "app/runtime/embedded_ui.hpp"
#include "app/runtime/keyring_credentials.hpp"
#include "app/runtime/late_start.hpp"
#include "app/runtime/window_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/state/data_dir_check.hpp"
#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_bindings.hpp"
#include "app/tray/tray_desktop.hpp"
#include "app/updater/update_basics.hpp"
#include "app/updater/update_report.hpp"
#include "base/atomic_file.hpp"
#include "base/background.hpp"
#include "base/heap.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/log_setup.hpp"
#include "base/memory_reserve.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "shell/app_window.hpp"
#include "shell/autostart.hpp"
#include "shell/file_dialog.hpp"
#include "shell/keyring.hpp"
#include "shell/link_handler.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_geometry.hpp"

namespace app::runtime {
namespace app_run_detail {

constexpr base::Logger kLog{"quorvel_app_lib::runtime"};

// The page's channel for failures found at start-up, and the headline of the one about a data
// directory that cannot be used.
constexpr const char* kNoticeEvent = "app://notice";
constexpr const char* kDataDirFailureHeadline = "TILVARON 无法保存数据";
// How deep below the data directory a start looks for a crashed run's temporary files: the
// data directory's own files, those of each area and of each record folder in an area.
constexpr int kStaleTempDepth = 3;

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

// Logging: a failure skips the rest and start-up goes on without logs. True when logging runs.
bool start_logging() {
  auto data_dir = base::ensure_app_data_dir();
  if (!data_dir) return false;
  const std::filesystem::path logs = *data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return false;
  if (!base::init_logging(logs)) return false;
  kLog.info("quorvel app 日志已启动 → " + logs.string());
  return true;
}

// A data directory that cannot be used goes to the log (or, without one, to standard error);
// the answer is the text for the user, empty when the directory is fine.
std::string check_data_dir(bool logging) {
  auto checked = state::check_app_data_dir();
  if (checked) return {};
  if (logging)
    kLog.error(checked.error().message);
  else
    std::fprintf(stderr, "TILVARON: %s\n", checked.error().message.c_str());
  return checked.error().message;
}

// The page's background colour (--bg of css/tokens.css) in the theme the page saved, so that
// the window shows it from its first frame, before the page has painted.
constexpr std::uint32_t kDarkBackground = 0x0d0d0d;
constexpr std::uint32_t kLightBackground = 0xf4f4f2;

std::uint32_t saved_theme_background() {
  auto dir = base::app_data_dir_path();
  if (!dir) return kDarkBackground;
  const auto saved = base::parse_json_text(local_store::load_ui_kv(*dir), &base::decode_json_value);
  if (!saved || !saved->is_object()) return kDarkBackground;
  auto theme = saved->find("vx-theme");
  return theme != saved->end() && theme->is_string() && *theme == "light" ? kLightBackground
                                                                          : kDarkBackground;
}

// The page asks for the node-service list before it shows the log-in view, and the list lives in
// the catalogue database, whose first opening (creating what is missing, the schema batch) costs
// several milliseconds. The connection is opened on the blocking pool while the window is made and
// goes back to the store's connection cache, where that first read finds it.
void open_catalog_early(base::Runtime& runtime) {
  base::start_job(runtime.blocking_executor(), "catalogue early open", [] {
    auto dir = state::app_data_dir();  // where the store commands resolve it
    if (!dir) return;
    if (auto lease = local_store::lease_catalog_db(*dir); !lease)
      kLog.debug("the catalogue could not be opened early: " + lease.error().message);
  });
}

// Shows, un-minimises and focuses the main window (a second start asked for it), and brings back
// its page when the window had stopped loading it.
void show_main_window() {
  if (g_main_window == nullptr) return;
  g_main_window->focus();
  g_main_window->revive_page();
}

// SIGINT and SIGTERM ask the loop to end, as closing the last window does.
// The tray, once the setup has made it; its quit flow lets the page finish first.
app::tray::TrayContext* g_tray = nullptr;

gboolean on_exit_signal(gpointer) {
  kLog.info("exit requested by signal");
  // What leaves the quit is logged: it must not unwind through the main loop, which would end it
  // before the quit saved anything.
  base::run_job("quit on a signal", [] {
    if (g_tray != nullptr && !g_tray->tray.quitting.load()) return app::tray::request_quit(*g_tray);
    shell::quit_main_loop();
  });
  return G_SOURCE_CONTINUE;
}

// The system keyring, with a file of mode 0600 in the data directory for when it is unreachable.
std::shared_ptr<shell::Keyring> make_keyring() {
  auto system = shell::make_secret_service_keyring();
  auto data_dir = base::ensure_app_data_dir();
  if (!data_dir) return system;
  return std::make_shared<shell::FallbackKeyring>(
      std::move(system), std::make_unique<shell::FileKeyring>(*data_dir / kKeyringFallbackFile));
}

// Events for the page, from any thread: handed to the window on the main thread.
void emit_to_page(std::string_view name, const base::Json& payload) {
  shell::post([name = std::string(name), payload] {
    if (g_main_window != nullptr) g_main_window->emit(name, payload);
  });
}

// Says goodbye to the home node, so that it keeps no stale presence of this device. The close
// bounds itself (the bye, then the endpoint's shutdown); the wait here only guards against a
// runtime that no longer runs it.
constexpr std::chrono::milliseconds kExitCloseLimit{3500};

// The workbench's server stops and its application shuts down; bounded like the close above.
// False when the stop was still running at the limit (its application waits, for instance, for
// a connector that is still connecting).
bool stop_workbench_at_exit(base::Runtime& runtime, app::agent_host::WorkbenchHost& host) {
  auto stopped = boost::asio::co_spawn(runtime.executor(), host.stop(), boost::asio::use_future);
  return stopped.wait_for(kExitCloseLimit) == std::future_status::ready;
}

// The model proxies stop, and their servers' tasks end before the runtime they run on does.
void stop_proxies_at_exit(base::Runtime& runtime, state::AppState& app_state) {
  auto stopped =
      boost::asio::co_spawn(runtime.executor(), llm::stop_all_proxies(app_state), boost::asio::use_future);
  (void)stopped.wait_for(kExitCloseLimit);
}

void close_connection_at_exit(base::Runtime& runtime, state::AppState& app_state) {
  auto closed = boost::asio::co_spawn(runtime.executor(), connection::close_connection(*app_state.connection),
                                      boost::asio::use_future);
  (void)closed.wait_for(kExitCloseLimit);
}

// The updater: its handle, and the restart an installation asks for (the main loop ends, then
// the new executable is started in place of this process).
std::atomic<bool> g_restart_requested{false};

std::shared_ptr<const updater::UpdaterApp> make_updater_app(base::Runtime& runtime) {
  auto app = std::make_shared<updater::UpdaterApp>();
  app->executor = runtime.executor();
  app->blocking = runtime.blocking_executor();
  app->version = TILVARON_VERSION;
  app->settings = updater::builtin_updater_settings();
  app->data_dir = state::app_data_dir;
  app->emit = emit_to_page;
  std::error_code ec;
  app->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  app->restart = [] {
    g_restart_requested.store(true);
    shell::post([] { shell::quit_main_loop(); });
  };
  return app;
}

// After an installation: the new executable takes this process's place with the same arguments.
void restart_if_requested(const std::shared_ptr<const updater::UpdaterApp>& app, char** argv) {
  if (!g_restart_requested.load() || app->executable.empty()) return;
  ::execv(app->executable.c_str(), argv);
  std::fprintf(stderr, "TILVARON: restart failed: %s\n", std::strerror(errno));
}

// Where a later start's browser log-in call-back link goes: the workbench host, from when it exists
// until it stops, once its autostart has run. The single-instance listener hands links over from
// its own thread.
class LoginLinkRoute {
 public:
  void open(app::agent_host::WorkbenchHost& host, boost::asio::any_io_executor executor, LateStart& started) {
    std::lock_guard held(lock_);
    host_ = &host;
    executor_ = std::move(executor);
    started_ = &started;
  }
  void close() {
    std::lock_guard held(lock_);
    host_ = nullptr;
  }
  void deliver(std::string link) {
    LateStart* started = nullptr;
    {
      std::lock_guard held(lock_);
      started = host_ != nullptr ? started_ : nullptr;
    }
    if (started == nullptr) {
      kLog.info("a browser log-in call-back arrived before the workbench host or after it stopped");
      return;
    }
    started->after_start([this, link = std::move(link)]() mutable { deliver_now(std::move(link)); });
  }

 private:
  void deliver_now(std::string link) {
    std::lock_guard held(lock_);
    if (host_ == nullptr) {
      kLog.info("a browser log-in call-back arrived after the workbench host stopped");
      return;
    }
    base::spawn_detached(executor_, "log-in link delivery", deliver_to(*host_, std::move(link)));
  }

  static boost::asio::awaitable<void> deliver_to(app::agent_host::WorkbenchHost& host, std::string link) {
    const bool taken = co_await host.deliver_login_link(std::move(link));
    if (!taken) kLog.info("a browser log-in call-back found nothing to complete");
  }

  std::mutex lock_;  // guards host_, executor_ and started_
  app::agent_host::WorkbenchHost* host_ = nullptr;
  boost::asio::any_io_executor executor_;
  LateStart* started_ = nullptr;
};

// The desktop entry that makes this program the handler of "sorvanti" links, so that the browser
// hands a log-in's call-back back to it. Nothing is run when the entry is already in place.
void install_login_link_handler(const std::filesystem::path& executable) {
  if (executable.empty()) return;
  if (auto installed = shell::install_link_handler(shell::default_applications_dir(), executable); !installed)
    kLog.warn("the sorvanti link handler could not be installed: " + installed.error().message);
}

// The services the first view does not need start once it has been drawn; a start whose page
// never reports its first view (started hidden in the tray, its page not drawn) starts them at this
// limit.
constexpr guint kLateStartLimitSeconds = 5;

// Once they have all ended the start-up's burst of work is over, and the heap it freed goes back to
// the system.
struct LateStarts {
  FirstViewHold& view_hold;
  LateStart& gateway_adoption;
  LateStart& workbench;
  LateStart& update_report;
  boost::asio::any_io_executor blocking;
  guint limit_source = 0;
  bool begun = false;  // main thread

  void begin() {
    if (begun) return;
    begun = true;
    view_hold.release();
    gateway_adoption.begin();
    workbench.begin();
    update_report.begin();
    LateStart* const all[] = {&gateway_adoption, &workbench, &update_report};
    after_all_started(all, [blocking = blocking] {
      base::start_job(blocking, "free heap release", base::release_free_heap);
    });
  }
};

gboolean on_late_start_limit(gpointer data) {
  auto* starts = static_cast<LateStarts*>(data);
  starts->limit_source = 0;
  // What leaves the starts is logged: it must not unwind through the main loop, which would end it.
  base::run_job("late starts at their time limit", [starts] { starts->begin(); });
  return G_SOURCE_REMOVE;
}

}  // namespace app_run_detail

namespace ard = app_run_detail;

int app_run(int argc, char** argv) {
  // Memory that runs out in any of the application's work unwinds with the reserve's headroom.
  base::install_memory_reserve();
  if (!shell::open_display(argc, argv)) {
    std::fputs("TILVARON: no graphical display (DISPLAY is not set or cannot be opened)\n", stderr);
    return kExitNoDisplay;
  }
  shell::bind_main_thread();

  // One instance per user: a later start hands over its command line and ends.
  // A later start that carries a browser log-in's call-back link hands it to the workbench too.
  ard::LoginLinkRoute login_links;
  shell::InstanceMessage self_message{std::vector<std::string>(argv, argv + argc), ard::current_dir()};
  auto claim = shell::SingleInstance::claim(
      shell::default_instance_dir(), self_message, [&login_links](shell::InstanceMessage message) {
        if (auto link = agent::app::login_callback_argument(message.argv))
          login_links.deliver(std::move(*link));
        shell::post([] { ard::show_main_window(); });
      });
  if (claim && claim->handed_over) return kExitOk;
  if (!claim)
    std::fprintf(stderr, "TILVARON: single instance unavailable: %s\n", claim.error().message.c_str());

  const bool logging = ard::start_logging();
  const std::string data_dir_failure = ard::check_data_dir(logging);

  // The window first: it asks for its page at once, and WebKit's web and network processes start
  // while the set-up below runs on this thread. The page's calls wait for the handler it gets at
  // the set-up's end.
  shell::WindowConfig config;
  config.automation = ard::has_arg(argc, argv, "--automation");
  config.background_rgb = ard::saved_theme_background();
  if (auto dir = base::app_data_dir_path(); dir && data_dir_failure.empty())
    config.geometry_file = *dir / shell::kWindowGeometryFile;
  auto window = shell::AppWindow::create(config, embedded_ui_assets(), nullptr);
  ard::g_main_window = window.get();

  // The agent host's own runtime outlives the workbench host, whose applications run on it.
  app::agent_host::AgentRuntime agent_runtime;
  base::Runtime runtime;
  // Temporary files that a crashed run left beside the files it was replacing.
  if (data_dir_failure.empty()) {
    base::start_job(runtime.blocking_executor(), "stale temporaries sweep", [] {
      auto dir = base::app_data_dir_path();
      if (!dir) return;
      // The agent's folder holds workspaces: the agent's own start sweeps it, keeping out of them.
      const auto agent_dir = app::agent_host::resolve_agent_data_dir(
          app::agent_host::WorkbenchConfig{},
          [&dir]() -> base::Result<std::filesystem::path> { return *dir; });
      std::vector<std::filesystem::path> keep_out;
      if (agent_dir) keep_out.push_back(*agent_dir);
      base::remove_stale_temporaries(*dir, ard::kStaleTempDepth, keep_out);
    });
    ard::open_catalog_early(runtime);
  }
  // The tray's pictures are drawn in code (tens of milliseconds): on the blocking pool, while the
  // window is made, instead of on the main thread when the tray starts.
  base::start_job(runtime.blocking_executor(), "tray picture drawing",
                  [] { (void)app::tray::tray_icon_image(app::tray::TrayIconKind::Normal); });
  // The Nat mode's relay and discovery services, before any endpoint is bound.
  p2p::set_nat_defaults(app::connection::nat_defaults_setting());

  // The application state and the command handler the window's page calls.
  state::AppState app_state;
  auto keyring = ard::make_keyring();
  KeyringCredentials credentials(*keyring);
  shell::XdgLinkOpener opener;
  shell::NativeFileDialogs dialogs(nullptr);
  app::tray::TrayStateSlot tray_slot;  // filled once the tray exists; outlives the dispatcher
  ipc::Dispatcher dispatcher(runtime.executor(), runtime.blocking_executor());
  ipc::CommandServices services{app_state, credentials, state::app_data_dir, ard::emit_to_page};
  // Served models: the gateways an earlier run left running are taken back once the first view is
  // drawn, and the autostart follows that after every opening of the vault: the automatic one at
  // start-up (ensure_device), an unlock, a set-up or pairing, whichever comes.
  LateStart gateway_adoption(runtime.executor(), [&services] {
    return llm::adopt_gateway_process(ipc::model_share_services(services));
  });
  app_state.vault_key.on_store(
      [&gateway_adoption,
       autostart = ipc::model_autostart_hook(ipc::model_share_services(services), runtime.executor())] {
        gateway_adoption.after_start(autostart);
      });
  const ipc::QuitTargetLookup quit_target = [&tray_slot]() -> std::optional<ipc::QuitTarget> {
    app::tray::TrayContext* ctx = tray_slot.get();
    if (ctx == nullptr) return std::nullopt;
    return ipc::QuitTarget{&ctx->tray.quitting, ctx->exit};
  };
  // The updater, and the report of the last update: tried once per start, after the first view
  // (its HTTP client sets up curl and TLS, which the log-in view does not need).
  const auto updater_app = ard::make_updater_app(runtime);
  LateStart update_report(runtime.executor(),
                          [&updater_app] { return updater::report_update_result(*updater_app); });
  // The agent workbench's host.
  app::agent_host::WorkbenchHost workbench_host(app::agent_host::HostServices{
      runtime.executor(), state::app_data_dir,
      app::agent_host::agent_app_builder({&agent_runtime,
                                          runtime.blocking_executor(),
                                          keyring,
                                          std::make_shared<app::agent_host::KeyringKeyStore>(keyring),
                                          {},
                                          app::agent_host::shell_agent_desktop(dialogs)}),
      ard::emit_to_page, nullptr, runtime.blocking_executor()});
  for (const base::Error& failure :
       register_window_commands(dispatcher, {services,
                                             ipc::ShellServices{opener, dialogs, TILVARON_VERSION},
                                             runtime.blocking_executor(),
                                             tray_slot,
                                             {quit_target},
                                             updater_app,
                                             {workbench_host, state::app_data_dir, ard::emit_to_page}}))
    ard::kLog.error("command registration failed: " + failure.message);
  // Its autostart, and the handler of the browser log-in's call-back links, once the first view is
  // drawn.
  LateStart workbench_start(runtime.executor(),
                            [&workbench_host, &runtime, executable = updater_app->executable] {
                              base::start_job(runtime.blocking_executor(), "log-in link handler install",
                                              [executable] { ard::install_login_link_handler(executable); });
                              return workbench_host.autostart();
                            });
  login_links.open(workbench_host, runtime.executor(), workbench_start);
  // The served-model commands need no such wait: each takes back what an earlier run left running
  // itself before it reads the gateway table.
  const std::vector<LateCommands> late_commands{
      {workbench_start,
       {app::agent_host::kWorkbenchHostCommands.begin(), app::agent_host::kWorkbenchHostCommands.end()}},
  };
  // The device's vault opens once the first view is drawn: its key derivation takes a core and
  // 64 MB of fresh memory for a while, which slowed the view's first drawing. The page asks for it
  // as it shows the view and for the view's own requests after it; they all wait.
  FirstViewHold view_hold({"ensure_device"});
  const auto invoke_handler = [&dispatcher, &late_commands, &view_hold](const shell::IpcRequest& request,
                                                                        shell::IpcReply reply) {
    auto respond = [reply](const ipc::CommandResult& outcome) { ipc::invoke_respond(reply, outcome); };
    if (!dispatcher.has_body(request.command) || !view_hold.holds(request.command))
      return invoke_after_late_start(dispatcher, late_commands, request.command, request.args_json, respond);
    view_hold.keep(
        [&dispatcher, &late_commands, command = request.command, args = request.args_json, respond] {
          (void)invoke_after_late_start(dispatcher, late_commands, command, args, respond);
        });
    return true;
  };

  window->set_handler(invoke_handler);
  ard::LateStarts late_starts{view_hold, gateway_adoption, workbench_start, update_report,
                              runtime.blocking_executor()};
  window->on_first_view([&late_starts] { late_starts.begin(); });
  late_starts.limit_source =
      g_timeout_add_seconds(ard::kLateStartLimitSeconds, ard::on_late_start_limit, &late_starts);

  // The tray: preferences, icon and menu, shortcut, close to tray and the mute watch.
  auto tray = app::tray::TrayDesktop::start(
      *window,
      app::tray::TrayDesktopConfig{.emit = ard::emit_to_page, .exit = [](int) { shell::quit_main_loop(); }});
  if (!tray) {
    std::fprintf(stderr, "TILVARON: %s\n", tray.error().message.c_str());
    return kExitTrayFailed;
  }
  tray_slot.set(&(*tray)->context());
  ard::g_tray = &(*tray)->context();

  if (ard::has_arg(argc, argv, shell::kHiddenArg)) {
    window->hide();
    view_hold.release();  // no view to draw first
  } else {
    window->show();
  }
  if (!data_dir_failure.empty()) {
    window->emit_when_loaded(ard::kNoticeEvent, base::Json{{"headline", ard::kDataDirFailureHeadline},
                                                           {"detail", data_dir_failure},
                                                           {"hint", state::kDataDirUnusableHint}});
  }

  // The roaming supervisor of the mesh connection, woken through the state's roaming signal.
  connection::start_roaming(app_state.connection, ipc::connection_app_handle(services), runtime.executor());

  g_unix_signal_add(SIGINT, ard::on_exit_signal, nullptr);
  g_unix_signal_add(SIGTERM, ard::on_exit_signal, nullptr);

  shell::run_main_loop();

  ard::kLog.info("quorvel app ends");
  // A credential store that does not answer holds no command body, and so no part of the quit,
  // for the rest of its time-out: the calls under way answer unavailable at once.
  keyring->close();
  if (late_starts.limit_source != 0) g_source_remove(late_starts.limit_source);
  ard::stop_proxies_at_exit(runtime, app_state);
  ard::close_connection_at_exit(runtime, app_state);
  login_links.close();
  const bool workbench_stopped = ard::stop_workbench_at_exit(runtime, workbench_host);
  if (!workbench_stopped)
    ard::kLog.warn("the workbench did not stop in time; the process ends without tearing its runtimes down");
  agent_runtime.stop();
  // The runtime's work (command bodies included) ends before what it refers to goes away. A body
  // still waiting on the main thread (the tray's icon, say) is served meanwhile.
  // The join destroys the coroutines and jobs the stop left, here, while the state, the
  // dispatcher, the workbench host, the tray and the window they refer to are still there.
  shell::serve_main_thread_while([&runtime] {
    runtime.stop();
    runtime.join();
  });
  // What those frames handed the agent host's runtime as they went never runs: it goes now, while
  // the main runtime whose queues and timers it may hold is still there.
  agent_runtime.stop();
  app_state.vault_key.on_store(nullptr);
  ard::g_main_window = nullptr;
  ard::g_tray = nullptr;
  tray_slot.set(nullptr);
  tray->reset();
  window.reset();
  base::stop_logging();
  ard::restart_if_requested(updater_app, argv);
  // An unfinished workbench stop leaves a task of the main runtime waiting on the agent runtime:
  // destroying the runtimes would wake it on a runtime already gone, which hangs or crashes the
  // exit. Everything that had to be saved is written by now, so the process ends here.
  if (!workbench_stopped) std::_Exit(kExitOk);
  return kExitOk;
}

}  // namespace app::runtime
