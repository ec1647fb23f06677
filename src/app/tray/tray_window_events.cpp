#include "app/tray/tray_window_events.hpp"

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_signals.hpp"
#include "app/tray/tray_state.hpp"

namespace app::tray {
namespace tray_window_events_detail {

void watch_round(TrayContext& ctx, std::chrono::milliseconds period) {
  ctx.scheduler.after(period, [&ctx, period] {
    mute_watch_pass(ctx);
    watch_round(ctx, period);
  });
}

}  // namespace tray_window_events_detail

CloseDecision on_main_window_event(TrayContext& ctx, MainWindowEvent event) {
  if (event == MainWindowEvent::FocusGained) {
    stop_tray_flash(ctx);
    return CloseDecision::Prevent;
  }
  if (event != MainWindowEvent::CloseRequested) return CloseDecision::Prevent;
  if (ctx.tray.quitting.load()) return CloseDecision::Allow;
  const Prefs prefs = ctx.tray.prefs_snapshot();
  // Hiding needs a tray host to come back from; without one (or with the switch off) closing
  // quits, as minimising would leave a window that looks as if the close did nothing.
  if (!prefs.closeToTray || !ctx.icon.exists() || !ctx.icon.shown_in_tray()) {
    request_quit(ctx);
    return CloseDecision::Prevent;
  }
  ctx.window.hide();
  if (!prefs.closeHintShown) {
    bool first = false;
    ctx.tray.edit_prefs(
        [&first](Prefs& p) {
          first = !p.closeHintShown;
          p.closeHintShown = true;
        },
        [&](const Prefs& p) { save_prefs(ctx.prefs_file, p); });
    if (first) (void)show_notification(ctx, kCloseHintTitle, kCloseHintBody, false);
  }
  return CloseDecision::Prevent;
}

void mute_watch_pass(TrayContext& ctx) {
  const std::int64_t until = ctx.tray.prefs_snapshot().muteUntil;
  if (until > 0) {
    const std::int64_t now = ctx.now_ms();
    if (now < until || now == 0)
      refresh_tray_menu(ctx);
    else
      set_mute(ctx, 0);
  } else if (until < 0) {
    refresh_tray_menu(ctx);
  }
}

void start_mute_watch(TrayContext& ctx, std::chrono::milliseconds period) {
  tray_window_events_detail::watch_round(ctx, period);
}

}  // namespace app::tray
