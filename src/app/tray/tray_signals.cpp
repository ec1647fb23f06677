#include "app/tray/tray_signals.hpp"

#include <memory>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_state.hpp"

namespace app::tray {
namespace tray_signals_detail {

// Runs the blink task: one step now, then one every kFlashPeriod until it ends.
void schedule_flash(TrayContext& ctx, std::uint64_t generation, std::shared_ptr<bool> phase) {
  if (!tray_flash_step(ctx, generation, *phase)) return;
  ctx.scheduler.after(kFlashPeriod, [&ctx, generation, phase] { schedule_flash(ctx, generation, phase); });
}

}  // namespace tray_signals_detail

bool show_notification(TrayContext& ctx, const std::string& title, const std::string& body, bool sound) {
  Notification n{title, body, std::nullopt};
  if (sound) n.sound_name = kSoundName;
  return ctx.notifier.show(n);
}

bool notify_new_message(TrayContext& ctx, const std::string& title, const std::string& body,
                        std::optional<bool> force) {
  const Prefs prefs = ctx.tray.prefs_snapshot();
  if (!prefs.notify) return false;
  if (ctx.tray.quiet(ctx.now_ms())) return false;
  if (!force.value_or(false) && main_window_in_front(ctx)) return false;
  if (prefs.preview) return show_notification(ctx, title, body, prefs.sound);
  return show_notification(ctx, kNeutralTitle, kNeutralBody, prefs.sound);
}

bool send_test_notification(TrayContext& ctx) {
  const Prefs prefs = ctx.tray.prefs_snapshot();
  return show_notification(ctx, kNeutralTitle, kTestBody, prefs.sound);
}

void sync_tray_model(TrayContext& ctx, Model model) {
  const std::uint32_t unread = model.unread;
  const Tray::ModelChange change = ctx.tray.replace_model(std::move(model));
  if (!change.changed) return;
  if (unread == 0) {
    stop_tray_flash(ctx);
  } else if (change.old_unread < unread && !main_window_in_front(ctx) && !ctx.tray.quiet(ctx.now_ms())) {
    if (ctx.tray.prefs_snapshot().flash) start_tray_flash(ctx);
    if (ctx.window.exists()) ctx.window.request_attention();
  }
  refresh_tray_menu(ctx);
  refresh_tray_visual(ctx);
}

void start_tray_flash(TrayContext& ctx) {
  if (ctx.tray.flashing.exchange(true)) return;
  const std::uint64_t generation = ++ctx.tray.flash_gen;
  // The task's first step runs from the scheduler, never inside the caller.
  ctx.scheduler.after(std::chrono::milliseconds(0), [&ctx, generation] {
    tray_signals_detail::schedule_flash(ctx, generation, std::make_shared<bool>(false));
  });
}

void stop_tray_flash(TrayContext& ctx) {
  if (!ctx.tray.flashing.exchange(false)) return;
  ++ctx.tray.flash_gen;
  refresh_tray_visual(ctx);
}

bool tray_flash_step(TrayContext& ctx, std::uint64_t generation, bool& phase_on) {
  if (ctx.tray.flash_gen.load() != generation || !ctx.tray.flashing.load()) return false;
  phase_on = !phase_on;
  if (ctx.icon.exists()) {
    if (phase_on)
      ctx.icon.set_image(transparent_image());
    else
      ctx.icon.set_image(tray_icon_image(ctx.tray.icon_kind(ctx.now_ms())));
  }
  return true;
}

}  // namespace app::tray
