#include "app/tray/tray_state.hpp"

namespace app::tray {

bool mute_active(std::int64_t mute_until, std::int64_t now_ms) {
  if (mute_until == kMuteForever) return true;
  return now_ms < mute_until;
}

Model Tray::model_snapshot() const {
  std::lock_guard lock(model_lock_);
  return model_;
}

Prefs Tray::prefs_snapshot() const {
  std::lock_guard lock(prefs_lock_);
  return prefs_;
}

Tray::ModelChange Tray::replace_model(Model model) {
  std::lock_guard lock(model_lock_);
  ModelChange change{!(model_ == model), model_.unread};
  model_ = std::move(model);
  return change;
}

Prefs Tray::edit_prefs(const std::function<void(Prefs&)>& change,
                       const std::function<void(const Prefs&)>& save) {
  std::lock_guard lock(prefs_lock_);
  change(prefs_);
  if (save) save(prefs_);
  return prefs_;
}

void Tray::replace_prefs(Prefs prefs) {
  std::lock_guard lock(prefs_lock_);
  prefs_ = std::move(prefs);
}

bool Tray::muted(std::int64_t now_ms) const {
  std::lock_guard lock(prefs_lock_);
  return mute_active(prefs_.muteUntil, now_ms);
}

bool Tray::quiet(std::int64_t now_ms) const {
  if (muted(now_ms)) return true;
  std::lock_guard lock(model_lock_);
  return model_.status == "dnd";
}

TrayIconKind Tray::icon_kind(std::int64_t now_ms) const {
  std::lock_guard lock(model_lock_);
  if (!(model_.loggedIn && model_.connected)) return TrayIconKind::Offline;
  if (model_.unread > 0) return TrayIconKind::Unread;
  if (model_.status == "dnd") return TrayIconKind::DoNotDisturb;
  if (muted(now_ms)) return TrayIconKind::DoNotDisturb;
  return TrayIconKind::Normal;
}

std::optional<shell::Hotkey> Tray::take_shortcut() {
  std::lock_guard lock(shortcut_lock_);
  std::optional<shell::Hotkey> out = std::move(shortcut_);
  shortcut_.reset();
  return out;
}

void Tray::store_shortcut(shell::Hotkey hotkey) {
  std::lock_guard lock(shortcut_lock_);
  shortcut_ = std::move(hotkey);
}

bool Tray::shortcut_matches(const shell::Hotkey& hotkey) const {
  std::lock_guard lock(shortcut_lock_);
  return shortcut_ && *shortcut_ == hotkey;
}

}  // namespace app::tray
