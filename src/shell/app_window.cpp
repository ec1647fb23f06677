#include "shell/app_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge_policy.hpp"
#include "shell/bridge_script.hpp"
#include "shell/event_queue.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_file_chooser.hpp"
#include "shell/page_settings.hpp"
#include "shell/reload_bound.hpp"
#include "shell/view_guards.hpp"
#include "shell/web_process_launch.hpp"
#include "shell/window_geometry.hpp"
#include "shell/window_log_texts.hpp"
#include "shell/window_place.hpp"

namespace shell {
namespace app_window_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::window"};

constexpr const char* kPageEndedTitle = "页面无法显示";
constexpr const char* kPageEndedText =
    "页面进程启动后反复异常退出，已停止重新加载。可能是图形驱动的问题。可以再试一次，或退出后重新启动应用。";

struct PressRecord {
  guint button = 1;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
};

std::optional<GdkWindowEdge> edge_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    GdkWindowEdge edge;
  };
  static constexpr Entry kEdges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& entry : kEdges) {
    if (entry.name == name) return entry.edge;
  }
  return std::nullopt;
}

// Un-minimises, shows and raises the window with the X server's current time, so that
// focus-stealing prevention does not refuse it; without a window manager the raise is the
// server's own.
void present(GtkWidget* window) {
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_deiconify(w);
  gtk_widget_show(window);
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(w, time);
}

GdkRGBA rgba_of(std::uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

// Control+Q with no other modifier (Caps Lock and Num Lock aside), in any keyboard layout whose
// key gives the letter q.
bool is_quit_key(guint keyval, GdkModifierType state) {
  const guint modifiers = state & gtk_accelerator_get_default_mod_mask();
  return gdk_keyval_to_lower(keyval) == GDK_KEY_q && modifiers == GDK_CONTROL_MASK;
}

}  // namespace app_window_detail

namespace awd = app_window_detail;

// ---- replies ------------------------------------------------------------------

// The page's reply to one script message, answered on the main thread.
struct PageReply final : IpcReply::State {
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* context = nullptr;              // owned reference: the page's context

  ~PageReply() override { finish(ipc_error("no answer")); }

 protected:
  void deliver(std::string text) override {
    WebKitScriptMessageReply* target = std::exchange(reply, nullptr);
    JSCContext* target_context = std::exchange(context, nullptr);
    post([target, target_context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(target_context, text.c_str());
      webkit_script_message_reply_return_value(target, value);
      g_object_unref(value);
      g_object_unref(target_context);
      webkit_script_message_reply_unref(target);
    });
  }
};

// ---- the window -------------------------------------------------------------

struct AppWindow::Impl {
  WindowConfig config;
  EmbeddedAssets assets;
  IpcHandler handler;
  // The page's calls that came before the handler was given, handed to it in their order then.
  std::vector<std::pair<IpcRequest, IpcReply>> early_calls;
  std::function<void()> close_handler;
  std::function<void()> quit_handler;
  std::function<void()> first_view_handler;
  std::string loopback_origin;
  bool first_call_seen = false;   // start-up timing: the page's first call is logged once
  bool first_paint_seen = false;  // and its first painted frame
  bool first_view_seen = false;   // and the first frame of the view it starts with
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  awd::PressRecord last_press;
  std::unique_ptr<EventQueue> events;
  bool page_loaded = false;            // the start page has finished loading once
  std::vector<PageEvent> held_events;  // emit_when_loaded before that
  // A page that dies again and again soon after it starts is not loaded for ever.
  ReloadBound reloads;
  GtkWidget* ended_dialog = nullptr;
  bool covered = false;  // the display server said the window is fully covered

  // The page's web process ended under it (a crash, the memory limit): the view would stay
  // frozen on its last frame, so the page is loaded again. The back end keeps its state (the
  // connection, the unlocked vault), which the page finds again as it starts.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool again = self->reloads.ended(ReloadBound::Clock::now());
    const std::string ended = std::string("the page's web process ended (") + awd::termination_text(reason) +
                              ") " + awd::life_text(self->reloads.last_life()) + " after the page was loaded";
    if (!again) {
      awd::kLog.error(ended + ", " + std::to_string(self->reloads.endings()) +
                      " times in a row soon after its start; not loading it again");
      self->show_ended_dialog();
      return;
    }
    awd::kLog.warn(ended + "; loading the page again");
    self->load_again();
  }

  void load_again() {
    reloads.loaded(ReloadBound::Clock::now());
    const std::string again = config.start_uri + std::string(kResumeFragment);
    webkit_web_view_load_uri(view, again.c_str());
  }

  // Another bounded round of loads, asked for by the user (`why` says how); the dialog goes.
  void try_again(const char* why) {
    if (ended_dialog != nullptr) gtk_widget_destroy(std::exchange(ended_dialog, nullptr));
    awd::kLog.info(std::string("loading the page again on request (") + why + ")");
    reloads.reset();
    load_again();
  }

  // Says that the page cannot be shown and offers another try or the quit flow; the back end
  // keeps running under it (a quit still stops the workbench and says goodbye to the node).
  void show_ended_dialog() {
    if (ended_dialog != nullptr) return;
    ended_dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", awd::kPageEndedTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ended_dialog), "%s", awd::kPageEndedText);
    gtk_window_set_title(GTK_WINDOW(ended_dialog), awd::kPageEndedTitle);
    gtk_dialog_add_buttons(GTK_DIALOG(ended_dialog), "退出", GTK_RESPONSE_CLOSE, "再试一次",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(ended_dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(ended_dialog, "response", G_CALLBACK(on_ended_dialog_response), this);
    gtk_widget_show(ended_dialog);
  }

  // Each way out of the dialog does one of its two things: closing it without a choice (Escape,
  // the window manager's close) tries again, as its default button does, so that the window is
  // never left on a dead page.
  static void on_ended_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GTK_WIDGET(dialog) != self->ended_dialog) return;
    if (response == GTK_RESPONSE_CLOSE) {
      gtk_widget_destroy(std::exchange(self->ended_dialog, nullptr));
      self->request_quit();
    } else if (response == GTK_RESPONSE_ACCEPT) {
      self->try_again("the retry button");
    } else if (response == GTK_RESPONSE_DELETE_EVENT) {
      self->try_again("the dialog was closed");
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Start-up timing: when the web process has the page, when it runs it and when it has loaded
    // it, next to the first call and the first view in the log.
    if (!self->page_loaded)
      awd::kLog.debug(std::string("the page's load ") + awd::load_event_text(load_event));
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    // A page loaded again under a covered window hears so, as the page before it did.
    if (self->covered) self->tell_covered();
    if (self->page_loaded) return;
    self->page_loaded = true;
    for (auto& event : self->held_events) self->events->push(std::move(event));
    self->held_events.clear();
  }

  // The display server says how much of the window shows (an X server without a compositing
  // manager does; a composited desktop always answers "all of it"). A fully covered window tells its
  // page, which stops what only moves to be seen; a minimised or hidden one needs no telling, its
  // page is hidden then.
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool now_covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
    if (now_covered == self->covered) return FALSE;
    self->covered = now_covered;
    awd::kLog.debug(now_covered ? "the window is covered" : "the window shows again");
    self->tell_covered();
    return FALSE;
  }

  void tell_covered() {
    base::Json payload = base::Json::object();
    payload["covered"] = covered;
    events->push({std::string(kCoveredEvent), emit_script(kCoveredEvent, payload)});
  }

  void install_bridge_script() {
    webkit_user_content_manager_remove_all_scripts(content);
    std::string app_pattern = std::string(kAppOrigin) + "/*";
    std::string loopback_pattern = loopback_origin.empty() ? std::string() : loopback_origin + "/*";
    const gchar* allow[] = {app_pattern.c_str(),
                            loopback_pattern.empty() ? nullptr : loopback_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void run_window_command(std::string_view op, const std::string& args_json, const IpcReply& reply) {
    if (!window_command_allowed(config.label, op)) {
      reply.error("window." + std::string(op) + " not allowed on window '" + config.label + "'");
      return;
    }
    GtkWindow* w = GTK_WINDOW(window);
    if (op == "minimize") {
      gtk_window_iconify(w);
    } else if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    } else if (op == "unmaximize") {
      gtk_window_unmaximize(w);
    } else if (op == "is_maximized") {
      reply.ok(base::Json(static_cast<bool>(gtk_window_is_maximized(w))));
      return;
    } else if (op == "close") {
      request_close();
    } else if (op == "present") {
      awd::present(window);
    } else if (op == "start_dragging") {
      gtk_window_begin_move_drag(w, static_cast<gint>(last_press.button),
                                 static_cast<gint>(last_press.x_root), static_cast<gint>(last_press.y_root),
                                 last_press.time);
    } else if (op == "start_resize_dragging") {
      auto read = base::parse_json_text(args_json, &base::decode_json_value);
      const base::Json args = read ? std::move(*read) : base::Json();
      const auto found = args.is_object() ? args.find("edge") : args.end();
      std::string name =
          found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
      auto edge = awd::edge_from_name(name);
      if (!edge) {
        reply.error("invalid args `edge` for command `start_resize_dragging`");
        return;
      }
      gtk_window_begin_resize_drag(w, *edge, static_cast<gint>(last_press.button),
                                   static_cast<gint>(last_press.x_root), static_cast<gint>(last_press.y_root),
                                   last_press.time);
    }
    reply.ok(base::Json(nullptr));
  }

  void request_close() {
    if (close_handler) {
      close_handler();
      return;
    }
    quit_main_loop();
  }

  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto state = std::make_shared<PageReply>();
    state->reply = webkit_script_message_reply_ref(raw_reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    IpcReply reply(state);
    const gchar* uri = webkit_web_view_get_uri(self->view);
    if (uri == nullptr || !bridge_allowed_for(uri, self->loopback_origin)) {
      reply.error("forbidden origin");
      return TRUE;
    }
    if (self->reloads.called()) {
      awd::kLog.info(std::exchange(self->first_call_seen, true)
                         ? "first call from the page since it was loaded again"
                         : "first call from the page");
    }
    if (!jsc_value_is_string(value)) {
      reply.error("malformed IPC message");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    auto request = parse_ipc_request(text);
    g_free(text);
    if (!request) {
      reply.error(request.error().message);
      return TRUE;
    }
    constexpr std::string_view kWindowPrefix = "window|";
    if (request->command.starts_with(kWindowPrefix)) {
      self->run_window_command(std::string_view(request->command).substr(kWindowPrefix.size()),
                               request->args_json, reply);
      return TRUE;
    }
    if (!self->handler) {
      self->early_calls.emplace_back(std::move(*request), std::move(reply));
      return TRUE;
    }
    self->hand_on(*request, std::move(reply));
    return TRUE;
  }

  void hand_on(const IpcRequest& request, IpcReply reply) {
    if (!handler(request, reply)) reply.error("Command " + request.command + " not found");
  }

  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    bool view = false;
    if (jsc_value_is_string(value)) {
      gchar* what = jsc_value_to_string(value);
      view = std::string_view(what) == "view";
      g_free(what);
    }
    bool& seen = view ? self->first_view_seen : self->first_paint_seen;
    if (seen) return;
    seen = true;
    awd::kLog.info(view ? "first view of the page" : "first paint of the page");
    if (view && self->first_view_handler) std::exchange(self->first_view_handler, nullptr)();
  }

  void request_quit() {
    if (quit_handler) {
      quit_handler();
      return;
    }
    quit_main_loop();
  }

  // Control+Q quits from anywhere in the window; the window sees the key before the page does,
  // so a page that is busy or gone cannot keep it.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (!awd::is_quit_key(event->keyval, static_cast<GdkModifierType>(event->state))) return FALSE;
    awd::kLog.info("quit key pressed");
    static_cast<Impl*>(data)->request_quit();
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->request_close();
    return TRUE;  // the close handler decides what happens to the window
  }

  // The window is titled as the page is: a window that names its account tells two installations,
  // or two accounts, apart in the task bar and the window switcher.
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* title = webkit_web_view_get_title(view);
    if (self->window == nullptr) return;
    gtk_window_set_title(GTK_WINDOW(self->window),
                         title != nullptr && title[0] != '\0' ? title : self->config.title.c_str());
  }

  static gboolean on_window_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    const GdkRGBA background = awd::rgba_of(static_cast<Impl*>(data)->config.background_rgb);
    cairo_save(cr);
    gdk_cairo_set_source_rgba(cr, &background);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the web view draws on top
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->last_press = {event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }
};

bool open_display(int& argc, char**& argv) {
  // Drags, urgency and the global shortcut need X11; under Wayland this runs on XWayland.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(&argc, &argv) != FALSE;
}

std::unique_ptr<AppWindow> AppWindow::create(WindowConfig config, EmbeddedAssets assets, IpcHandler handler) {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  impl->config = std::move(config);
  impl->assets = assets;
  impl->handler = std::move(handler);
  impl->events = std::make_unique<EventQueue>([](std::function<void()> fn) { post(std::move(fn)); },
                                              [self](const PageEvent& event) {
                                                webkit_web_view_evaluate_javascript(
                                                    self->view, event.script.c_str(),
                                                    static_cast<gssize>(event.script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
                                              });

  guard_web_process_launches();
  WebKitWebContext* context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    scheme_registered = true;
    register_app_scheme(context, &self->assets);
  }
  if (impl->config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(Impl::on_automation_started), self);
  }

  impl->content = webkit_user_content_manager_new();
  g_signal_connect(impl->content, "script-message-with-reply-received::ipc", G_CALLBACK(Impl::on_ipc), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "ipc", nullptr);
  g_signal_connect(impl->content, "script-message-received::painted", G_CALLBACK(Impl::on_painted), self);
  webkit_user_content_manager_register_script_message_handler(impl->content, "painted");
  impl->install_bridge_script();

  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", impl->content,
                   "is-controlled-by-automation", impl->config.automation ? TRUE : FALSE, nullptr));
  const PaintMode mode = paint_mode();
  awd::kLog.info(std::string("the page is painted ") + awd::paint_mode_text(mode));
  apply_page_settings(impl->view, mode);
  const GdkRGBA background = awd::rgba_of(impl->config.background_rgb);
  webkit_web_view_set_background_color(impl->view, &background);
  g_signal_connect(impl->view, "button-press-event", G_CALLBACK(Impl::on_press), self);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(Impl::on_load_changed), self);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), self);
  guard_view(impl->view);
  title_page_file_choosers(impl->view);
  g_signal_connect(impl->view, "notify::title", G_CALLBACK(Impl::on_title), self);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(impl->window);
  gtk_window_set_title(w, impl->config.title.c_str());
  gtk_window_set_default_size(w, impl->config.width, impl->config.height);
  GdkGeometry hints{};
  hints.min_width = impl->config.min_width;
  hints.min_height = impl->config.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, FALSE);
  if (impl->config.geometry_file.empty() ||
      !keep_window_geometry(w, impl->config.geometry_file, impl->config.min_width, impl->config.min_height))
    place_clear_of_others(w, impl->config.title);
  GdkScreen* screen = gtk_widget_get_screen(impl->window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      rgba != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(impl->window, rgba);
  }
  // The window paints the page's colour itself instead of the toolkit theme's grey.
  gtk_widget_set_app_paintable(impl->window, TRUE);
  g_signal_connect(impl->window, "draw", G_CALLBACK(Impl::on_window_draw), self);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::on_delete), self);
  g_signal_connect(impl->window, "key-press-event", G_CALLBACK(Impl::on_key_press), self);
  gtk_widget_add_events(impl->window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(impl->window, "visibility-notify-event", G_CALLBACK(Impl::on_visibility), self);
  gtk_widget_show(GTK_WIDGET(impl->view));
  gtk_widget_realize(impl->window);

  impl->reloads.loaded(ReloadBound::Clock::now());
  webkit_web_view_load_uri(impl->view, impl->config.start_uri.c_str());
  return std::unique_ptr<AppWindow>(new AppWindow(std::move(impl)));
}

AppWindow::AppWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppWindow::~AppWindow() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

const std::string& AppWindow::label() const { return impl_->config.label; }

void AppWindow::show() { gtk_widget_show(impl_->window); }

void AppWindow::hide() { gtk_widget_hide(impl_->window); }

bool AppWindow::is_visible() const { return gtk_widget_get_visible(impl_->window) != FALSE; }

void AppWindow::focus() { awd::present(impl_->window); }

void AppWindow::revive_page() {
  if (impl_->ended_dialog != nullptr) impl_->try_again("a later start of the application");
}

void AppWindow::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }

void AppWindow::toggle_maximize() {
  GtkWindow* w = GTK_WINDOW(impl_->window);
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

bool AppWindow::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE; }

void AppWindow::set_handler(IpcHandler handler) {
  impl_->handler = std::move(handler);
  if (!impl_->handler) return;
  for (auto& [request, reply] : std::exchange(impl_->early_calls, {}))
    impl_->hand_on(request, std::move(reply));
}

void AppWindow::on_close_requested(std::function<void()> handler) {
  impl_->close_handler = std::move(handler);
}

void AppWindow::on_quit_requested(std::function<void()> handler) { impl_->quit_handler = std::move(handler); }

void AppWindow::on_first_view(std::function<void()> handler) {
  impl_->first_view_handler = std::move(handler);
}

void AppWindow::set_loopback_origin(std::string origin) {
  impl_->loopback_origin = std::move(origin);
  impl_->install_bridge_script();
}

void AppWindow::emit(std::string_view name, const base::Json& payload) {
  impl_->events->push({std::string(name), emit_script(name, payload)});
}

void AppWindow::emit_when_loaded(std::string_view name, const base::Json& payload) {
  PageEvent event{std::string(name), emit_script(name, payload)};
  if (impl_->page_loaded)
    impl_->events->push(std::move(event));
  else
    impl_->held_events.push_back(std::move(event));
}

void* AppWindow::native_window() const { return impl_->window; }

void AppWindow::run_script(std::string_view script) {
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell
