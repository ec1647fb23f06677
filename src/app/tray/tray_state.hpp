// The tray's process-wide record: the page's last model, the preferences, the
// registered global shortcut and the flags for blinking and quitting.
//
// Lock order: the model lock before the prefs lock; the shortcut lock is never held
// together with another one. No lock is held while the shell is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "app/tray/tray_model.hpp"
#include "app/tray/tray_prefs.hpp"
#include "shell/hotkey_accelerator.hpp"

namespace app::tray {

class Tray {
 public:
  explicit Tray(Prefs prefs) : prefs_(std::move(prefs)) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  Model model_snapshot() const;
  Prefs prefs_snapshot() const;

  // Replaces the model; answers whether any field differed, and the previous unread.
  struct ModelChange {
    bool changed = false;
    std::uint32_t old_unread = 0;
  };
  ModelChange replace_model(Model model);

  // Runs `change` on the live preferences under the prefs lock, then `save` with the
  // result while still holding it; answers the new preferences.
  Prefs edit_prefs(const std::function<void(Prefs&)>& change, const std::function<void(const Prefs&)>& save);
  void replace_prefs(Prefs prefs);

  // muteUntil -1, or `now_ms` below a deadline.
  bool muted(std::int64_t now_ms) const;
  // Muted, or the own status is "dnd".
  bool quiet(std::int64_t now_ms) const;
  TrayIconKind icon_kind(std::int64_t now_ms) const;

  // The registered shortcut slot.
  std::optional<shell::Hotkey> take_shortcut();
  void store_shortcut(shell::Hotkey hotkey);
  bool shortcut_matches(const shell::Hotkey& hotkey) const;

  std::atomic<std::uint64_t> flash_gen{0};
  std::atomic<bool> flashing{false};
  std::atomic<bool> quitting{false};

 private:
  mutable std::mutex model_lock_;
  Model model_;  // guarded by model_lock_
  mutable std::mutex prefs_lock_;
  Prefs prefs_;  // guarded by prefs_lock_
  mutable std::mutex shortcut_lock_;
  std::optional<shell::Hotkey> shortcut_;  // guarded by shortcut_lock_
};

// muteUntil against the clock: -1 mutes, a deadline above `now_ms` mutes, 0 and every
// other value do not.
bool mute_active(std::int64_t mute_until, std::int64_t now_ms);

}  // namespace app::tray
