// The page's tray commands registered with the command dispatcher. The bodies find the
// tray through a slot that the start-up fills once the tray exists; before that they
// answer the missing-state error.
#pragma once

#include <atomic>

#include "app/ipc/dispatcher.hpp"
#include "app/tray/tray_host.hpp"

namespace app::tray {

class TrayStateSlot {
 public:
  void set(TrayContext* ctx) { ctx_.store(ctx); }
  TrayContext* get() const { return ctx_.load(); }

 private:
  std::atomic<TrayContext*> ctx_{nullptr};
};

// tray_sync, tray_notify, tray_prefs_get, tray_prefs_set and tray_test_notify. `slot`
// must outlive the dispatcher.
base::Status register_tray_commands(ipc::Dispatcher& dispatcher, TrayStateSlot& slot);

}  // namespace app::tray
