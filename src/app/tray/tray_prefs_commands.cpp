#include "app/tray/tray_prefs_commands.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_signals.hpp"
#include "app/tray/tray_state.hpp"
#include "shell/autostart.hpp"

namespace app::tray {
namespace tray_prefs_commands_detail {

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

base::Status set_autostart(TrayContext& ctx, bool on) {
  auto done = on ? ctx.autostart.enable() : ctx.autostart.disable();
  if (!done) return base::fail(kAutostartErrorPrefix + done.error().message);
  return {};
}

}  // namespace tray_prefs_commands_detail

base::Json prefs_view(TrayContext& ctx) {
  base::Json view = serialize_prefs(ctx.tray.prefs_snapshot());
  auto autostart = ctx.autostart.is_enabled();
  view["autostart"] = autostart ? *autostart : false;
  view["muted"] = ctx.tray.muted(ctx.now_ms());
  view["os"] = "linux";
  return view;
}

base::Result<base::Json> apply_prefs_patch(TrayContext& ctx, const base::Json& patch) {
  namespace d = tray_prefs_commands_detail;
  const Prefs old = ctx.tray.prefs_snapshot();

  // The merged preferences are read back first, so a bad value fails before anything
  // outside the record has been touched.
  base::Json merged = serialize_prefs(old);
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() == "autostart") continue;
      if (merged.contains(it.key())) merged[it.key()] = it.value();
    }
  }
  auto decoded = decode_prefs_value(merged);
  if (!decoded) return base::fail(decoded.error().display(), base::ErrorKind::InvalidInput);
  const Prefs next = std::move(*decoded);

  // Start at log-in; remembered so that a later failure can put it back.
  std::optional<bool> autostart_before;
  if (patch.is_object() && patch.contains("autostart") && patch["autostart"].is_boolean()) {
    const bool wanted = patch["autostart"].get<bool>();
    if (auto before = ctx.autostart.is_enabled()) autostart_before = *before;
    if (auto set = d::set_autostart(ctx, wanted); !set) return base::fail(set.error());
  }

  if (next.hotkeyOn != old.hotkeyOn || next.hotkey != old.hotkey) {
    auto registered =
        register_hotkey(ctx, next.hotkeyOn ? std::string_view(next.hotkey) : std::string_view());
    if (!registered) {
      if (old.hotkeyOn) (void)register_hotkey(ctx, old.hotkey);
      if (autostart_before) (void)d::set_autostart(ctx, *autostart_before);
      return base::fail(registered.error());
    }
  }

  ctx.tray.replace_prefs(next);
  save_prefs(ctx.prefs_file, next);

  if (next.muteUntil != 0 || ctx.tray.model_snapshot().status == "dnd") stop_tray_flash(ctx);
  refresh_tray_menu(ctx);
  refresh_tray_visual(ctx);
  return prefs_view(ctx);
}

void set_mute(TrayContext& ctx, std::int64_t until) {
  ctx.tray.edit_prefs([until](Prefs& p) { p.muteUntil = until; },
                      [&](const Prefs& p) { save_prefs(ctx.prefs_file, p); });
  if (until != 0) stop_tray_flash(ctx);
  refresh_tray_menu(ctx);
  refresh_tray_visual(ctx);
  emit_tray_action(ctx, "prefs", serialize_prefs(ctx.tray.prefs_snapshot()));
}

base::Status register_hotkey(TrayContext& ctx, std::string_view accelerator) {
  if (auto old = ctx.tray.take_shortcut()) ctx.hotkeys.unregister_hotkey(*old);
  if (tray_prefs_commands_detail::blank(accelerator)) return {};
  auto parsed = shell::parse_accelerator(accelerator);
  if (!parsed)
    return base::fail(kHotkeyParseErrorPrefix + parsed.error().message, base::ErrorKind::InvalidInput);
  if (auto done = ctx.hotkeys.register_hotkey(*parsed); !done)
    return base::fail(kHotkeyRegisterErrorPrefix + done.error().message);
  ctx.tray.store_shortcut(*parsed);
  return {};
}

void on_global_shortcut(TrayContext& ctx, const shell::Hotkey& hotkey, bool pressed) {
  if (!ctx.tray.shortcut_matches(hotkey)) return;
  if (pressed) toggle_main_window(ctx);
}

}  // namespace app::tray
