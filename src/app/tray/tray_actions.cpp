/*
 * Turns clicks on the tray icon and its menu into window changes, preference edits and actions
 * emitted to the page. Menu ids are matched as text, with prefixes carrying a conversation or
 * status as the rest of the id. The menu, icon, tooltip and badge are redrawn from snapshots of
 * the shared tray state, so a handler changes the state first and refreshes afterwards. Quitting
 * runs in two stages: the page is told, then a timer ends the process.
 */
#include "app/tray/tray_actions.hpp"

#include <nlohmann/json.hpp>

#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_state.hpp"
#include "shell/autostart.hpp"

namespace app::tray {
namespace tray_actions_detail {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::string_view kConvPrefix = "conv:";
constexpr std::string_view kStatusPrefix = "st:";

// A failed query counts as off, so the toggle then tries to enable.
bool autostart_on(TrayContext& ctx) {
  auto on = ctx.autostart.is_enabled();
  return on && *on;
}

void toggle_autostart(TrayContext& ctx) {
  if (autostart_on(ctx))
    (void)ctx.autostart.disable();
  else
    (void)ctx.autostart.enable();
}

}  // namespace tray_actions_detail

void emit_tray_action(TrayContext& ctx, std::string_view action, const base::Json& arg) {
  if (!ctx.emit) return;
  base::Json payload = base::Json::object();
  payload["action"] = std::string(action);
  payload["arg"] = arg;
  ctx.emit(kTrayActionEvent, payload);
}

void show_main_window(TrayContext& ctx) {
  if (!ctx.window.exists()) return;
  ctx.window.unminimize();
  ctx.window.show();
  ctx.window.set_focus();
}

// A window that is visible but lacks focus is not in front, so toggling raises it instead of
// hiding it.
bool main_window_in_front(TrayContext& ctx) {
  if (!ctx.window.exists()) return false;
  if (!ctx.window.is_visible()) return false;
  if (ctx.window.is_minimized()) return false;
  return ctx.window.is_focused();
}

void toggle_main_window(TrayContext& ctx) {
  if (main_window_in_front(ctx))
    ctx.window.hide();
  else
    show_main_window(ctx);
}

void refresh_tray_menu(TrayContext& ctx) {
  if (!ctx.icon.exists()) return;
  const Model model = ctx.tray.model_snapshot();
  const Prefs prefs = ctx.tray.prefs_snapshot();
  const bool autostart = tray_actions_detail::autostart_on(ctx);
  ctx.icon.set_menu(build_tray_menu(model, prefs, autostart, ctx.now_ms()));
}

std::string tray_tooltip(const Model& model, bool muted) {
  std::string text = "TILVARON";
  // Returns early, so neither the mute mark nor the unread count appears while nobody is logged
  // in.
  if (!model.loggedIn) return text + "\n未登录";
  text += "\n" + model.user + " · ";
  text += model.connected ? std::string(status_label(model.status)) : std::string(kNotConnectedLabel);
  if (muted) text += " · 免打扰";
  if (model.unread > 0) text += "\n" + std::to_string(model.unread) + " 条未读消息";
  return text;
}

void refresh_tray_visual(TrayContext& ctx) {
  const Model model = ctx.tray.model_snapshot();
  const Prefs prefs = ctx.tray.prefs_snapshot();
  const std::int64_t now = ctx.now_ms();
  if (ctx.icon.exists()) {
    // While the icon flashes its image is left alone, so a refresh does not disturb the flashing;
    // the tooltip is still updated.
    if (!ctx.tray.flashing.load()) ctx.icon.set_image(tray_icon_image(ctx.tray.icon_kind(now)));
    ctx.icon.set_tooltip(tray_tooltip(model, ctx.tray.muted(now)));
  }
  if (ctx.window.exists()) {
    // All three conditions are needed; otherwise the null overlay clears a badge set earlier, for
    // instance when unread falls from 3 to 0.
    if (model.loggedIn && prefs.badge && model.unread > 0)
      ctx.window.set_overlay_icon(&badge_image(model.unread));
    else
      ctx.window.set_overlay_icon(nullptr);
  }
}

void on_tray_menu_event(TrayContext& ctx, std::string_view id) {
  namespace d = tray_actions_detail;
  const base::Json none;
  const std::int64_t now = ctx.now_ms();
  if (id == "show") {
    show_main_window(ctx);
  } else if (id == "quit") {
    request_quit(ctx);
  } else if (id == "about" || id == "settings") {
    show_main_window(ctx);
    emit_tray_action(ctx, id, none);
  } else if (id == "readall") {
    emit_tray_action(ctx, "readall", none);
  } else if (id.starts_with(d::kConvPrefix)) {
    show_main_window(ctx);
    emit_tray_action(ctx, "open", std::string(id.substr(d::kConvPrefix.size())));
  } else if (id.starts_with(d::kStatusPrefix)) {
    // The status is not changed here: the page receives the request, and the menu is rebuilt from
    // the model as it stands, not from the clicked item.
    emit_tray_action(ctx, "status", std::string(id.substr(d::kStatusPrefix.size())));
    refresh_tray_menu(ctx);
  } else if (id == "mute:30m") {
    // Deadlines are absolute milliseconds: 30 * 60000 puts this one 1800000 ms after now.
    set_mute(ctx, now + 30 * d::kMinuteMs);
  } else if (id == "mute:1h") {
    set_mute(ctx, now + 60 * d::kMinuteMs);
  } else if (id == "mute:8h") {
    set_mute(ctx, now + 480 * d::kMinuteMs);
  } else if (id == "mute:tomorrow") {
    set_mute(ctx, next_morning_deadline(now, ctx.tray.model_snapshot().tzOffsetMin));
  } else if (id == "mute:forever") {
    set_mute(ctx, kMuteForever);
  } else if (id == "mute:off") {
    set_mute(ctx, 0);
  } else if (id == "autostart") {
    d::toggle_autostart(ctx);
    // The toggle drops its result; rebuilding queries autostart again, so the menu shows the state
    // actually reached.
    refresh_tray_menu(ctx);
  } else if (id == "closetray") {
    ctx.tray.edit_prefs([](Prefs& p) { p.closeToTray = !p.closeToTray; },
                        [&](const Prefs& p) { save_prefs(ctx.prefs_file, p); });
    refresh_tray_menu(ctx);
  }
}

void on_tray_icon_event(TrayContext& ctx, TrayIconEvent event) {
  const base::Json none;
  if (event == TrayIconEvent::DoubleClick) {
    show_main_window(ctx);
    return;
  }
  if (event != TrayIconEvent::LeftClick) return;
  // Checked before the unread count: a click on a flashing icon opens the latest message even when
  // the window is already in front.
  if (ctx.tray.flashing.load()) {
    show_main_window(ctx);
    emit_tray_action(ctx, "open_latest", none);
    return;
  }
  // With 3 unread and the window in front, a click hides it; with 3 unread and the window behind
  // or hidden, it is shown at the latest message.
  if (ctx.tray.model_snapshot().unread == 0 || main_window_in_front(ctx)) {
    toggle_main_window(ctx);
  } else {
    show_main_window(ctx);
    emit_tray_action(ctx, "open_latest", none);
  }
}

void request_quit(TrayContext& ctx) {
  // The exchange sets the flag and returns its old value, so only the first request starts the
  // grace period; a second one exits at once.
  if (ctx.tray.quitting.exchange(true)) {
    if (ctx.exit) ctx.exit(0);
    return;
  }
  emit_tray_action(ctx, "quit", base::Json());
  // Copied into the timer's callback so that it does not refer to the context when it runs. The
  // exit follows after the grace period whether or not the page has answered.
  auto exit = ctx.exit;
  ctx.scheduler.after(kQuitGrace, [exit] {
    if (exit) exit(0);
  });
}

}  // namespace app::tray
