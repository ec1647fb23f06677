// The main window: a GTK window without system decorations holding the WebKitGTK
// view, which loads the page from the embedded files through the app scheme and talks
// to the back end over the bridge. Every method runs on the main thread unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/embedded_files.hpp"
#include "shell/ipc_protocol.hpp"

namespace shell {

// The fragment with which the start page is loaded again after its web process ended: the page
// then looks for the live connection instead of starting at the log-in view.
inline constexpr std::string_view kResumeFragment = "#resume";

// The event that tells the page whether the window is fully covered by other windows
// (payload {"covered": true|false}): sent when that changes, and to a page loaded while it is.
inline constexpr std::string_view kCoveredEvent = "window://covered";

struct WindowConfig {
  std::string label = "main";
  // The window's title until the page gives its own (the page's document title, which names the
  // account once one is logged in); then the page's.
  std::string title = "TILVARON";
  int width = 1294;
  int height = 800;
  int min_width = 800;
  int min_height = 560;
  std::string start_uri = "quorvel://localhost/index.html";
  bool automation = false;  // let WebKitWebDriver drive the view
  // Where the window keeps its size and place across restarts; empty: it opens centred at the
  // default size and keeps nothing.
  std::filesystem::path geometry_file;
  // 0xRRGGBB painted by the window and the web view from the first frame, before the page has
  // painted anything of its own (the page's theme colour, so that no other colour flashes).
  std::uint32_t background_rgb = 0x0d0d0d;
};

// Called on the main thread for every page call that is not a window operation.
// Answers false for a name that is no command; the page then gets "Command <name> not
// found". True means the reply was taken (answered now or later).
using IpcHandler = std::function<bool(const IpcRequest& request, IpcReply reply)>;

// Opens the display (X11 backend). False when there is none.
bool open_display(int& argc, char**& argv);

class AppWindow {
 public:
  // The window asks for its page at once. `handler` may be empty: the page's calls then wait
  // until set_handler gives one (the application makes its window before what answers the page,
  // so that WebKit's processes start while it sets itself up).
  static std::unique_ptr<AppWindow> create(WindowConfig config, EmbeddedAssets assets, IpcHandler handler);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  const std::string& label() const;
  void show();
  void hide();
  bool is_visible() const;
  // Un-minimises, shows and raises the window with the X server's current time, so
  // that focus-stealing prevention does not refuse it.
  void focus();
  // A page the window stopped loading (its web process kept ending soon after its start, and the
  // window says so) gets another bounded round of loads; a page that runs is left alone. A later
  // start of the application asks for this as it shows the window.
  void revive_page();
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;

  // The handler of the page's calls; the calls that came before it are handed to it now, in their
  // order.
  void set_handler(IpcHandler handler);

  // Replaces what closing the window does (default: end the main loop). The handler
  // decides; the window stays open unless it hides or destroys it.
  void on_close_requested(std::function<void()> handler);

  // Replaces what the quit key (Control+Q, pressed anywhere in the window) does (default: end
  // the main loop). Unlike closing, quitting never hides the window to the tray.
  void on_quit_requested(std::function<void()> handler);

  // Called once, when the first frame of the view the page starts with has been drawn.
  void on_first_view(std::function<void()> handler);

  // The loopback origin of the workbench page that may use the bridge; empty for none.
  void set_loopback_origin(std::string origin);

  // Any thread: queues the event; the page's listeners get it on the main thread, in
  // the order of emit calls.
  void emit(std::string_view name, const base::Json& payload);

  // Like emit, but held back until the page has finished loading (its scripts have subscribed
  // by then); after that the same as emit.
  void emit_when_loaded(std::string_view name, const base::Json& payload);

  // The GtkWindow*, for dialogs that belong to this window.
  void* native_window() const;

  // Evaluates a script in the page (tests and automation).
  void run_script(std::string_view script);

  struct Impl;

 private:
  explicit AppWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
