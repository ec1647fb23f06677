// Stand-ins for the desktop shell under the tray: a window, a tray icon, a notifier, a
// shortcut facility, start at log-in and a scheduler whose delays the test runs by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/tray/tray_host.hpp"
#include "app/tray/tray_state.hpp"
#include "shell/autostart.hpp"
#include "support/temp_dir.hpp"

namespace tray_test {

// A test sets the flags to put the window in a starting state, then reads them back along with the
// calls list, which keeps the order of the changes. Attention requests and overlay changes are not
// in that list: the first are counted, and of the second only the latest is kept.
struct FakeWindow final : app::tray::TrayWindow {
  bool present = true;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  int attention = 0;
  std::optional<shell::TrayImage> overlay;
  std::vector<std::string> calls;

  bool exists() override { return present; }
  bool is_visible() override { return visible; }
  bool is_minimized() override { return minimized; }
  bool is_focused() override { return focused; }
  void unminimize() override {
    minimized = false;
    calls.push_back("unminimize");
  }
  void show() override {
    visible = true;
    calls.push_back("show");
  }
  void hide() override {
    visible = false;
    // Hiding or minimizing drops the focus, but visible and minimized stay independent: hiding a
    // minimized window leaves it minimized, and show() does not restore it.
    focused = false;
    calls.push_back("hide");
  }
  void minimize() override {
    minimized = true;
    focused = false;
    calls.push_back("minimize");
  }
  void set_focus() override {
    focused = true;
    calls.push_back("focus");
  }
  void request_attention() override { ++attention; }
  void set_overlay_icon(const shell::TrayImage* badge) override {
    // The badge is copied, so the caller's image need only last for the call. A null pointer
    // clears the overlay.
    overlay = badge ? std::optional<shell::TrayImage>(*badge) : std::nullopt;
  }
};

struct FakeIcon final : app::tray::TrayIconHost {
  bool present = true;
  bool in_tray = true;
  // Each picture is kept, so a test can count and compare redraws. Of tooltips and menus only the
  // last one stays.
  std::vector<shell::TrayImage> images;
  std::string tooltip;
  // Empty until the first set_menu, which tells "no menu yet" apart from a menu without items.
  std::optional<shell::TrayMenu> menu;
  int menu_sets = 0;

  bool exists() override { return present; }
  bool shown_in_tray() override { return in_tray; }
  void set_image(const shell::TrayImage& image) override { images.push_back(image); }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  void set_menu(const shell::TrayMenu& m) override {
    menu = m;
    ++menu_sets;
  }
};

struct FakeNotifier final : app::tray::Notifier {
  // The answer show() gives. A notification is recorded even when this is false, so shown counts
  // attempts.
  bool accept = true;
  std::vector<app::tray::Notification> shown;
  bool show(const app::tray::Notification& n) override {
    shown.push_back(n);
    return accept;
  }
};

struct FakeHotkeys final : app::tray::HotkeyHost {
  std::set<std::string> taken_elsewhere;  // keys another program holds
  std::vector<shell::Hotkey> registered;
  base::Status register_hotkey(const shell::Hotkey& h) override {
    // Only the key is compared, not the modifiers: with "Z" in the set, both Control+Z and Alt+Z
    // are refused. A refused key is not added to registered.
    if (taken_elsewhere.contains(h.key)) return base::fail("BadAccess");
    registered.push_back(h);
    return {};
  }
  // Removes each equal entry, and does nothing when there is none.
  void unregister_hotkey(const shell::Hotkey& h) override { std::erase(registered, h); }
};

struct FakeAutostart final : shell::Autostart {
  bool on = false;
  // Makes enable() and disable() fail before they touch the state, while is_enabled() goes on
  // answering the old value.
  bool refuse = false;
  base::Result<bool> is_enabled() override { return on; }
  base::Status enable() override {
    if (refuse) return base::fail("read-only config");
    on = true;
    return {};
  }
  base::Status disable() override {
    if (refuse) return base::fail("read-only config");
    on = false;
    return {};
  }
};

struct FakeScheduler final : app::tray::TrayScheduler {
  // Delays are stored for tests to inspect. Nothing waits for them or sorts by them.
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    pending.emplace_back(delay, std::move(fn));
  }
  // Runs the functions due now (in order); answers how many ran.
  int run_pending() {
    // The batch is taken out first because a function may call after() while it runs. Its new
    // entry then lands in pending, not in the deque being walked, and waits for the next
    // run_pending(). The returned count leaves it out.
    auto batch = std::move(pending);
    // A moved-from deque has no promised content, so it is emptied explicitly.
    pending.clear();
    for (auto& [delay, fn] : batch) fn();
    return static_cast<int>(batch.size());
  }
};

// A tray with fakes around it and tray.json in a temporary directory.
struct TrayRig {
  explicit TrayRig(app::tray::Prefs prefs = {}) : tray(std::move(prefs)) {}

  test_support::TempDir dir;
  app::tray::Tray tray;
  FakeWindow window;
  FakeIcon icon;
  FakeNotifier notifier;
  FakeHotkeys hotkeys;
  FakeAutostart autostart;
  FakeScheduler scheduler;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<int> exits;
  // The context's clock reads this field at each call, so a test moves time by assigning to it.
  std::int64_t now = 1'700'000'000'000;

  // The context is built from the members above, so it must stay declared below them. Its
  // callbacks capture this rig's address, so a copied or moved rig would still report to the old
  // one.
  app::tray::TrayContext ctx{tray,
                             window,
                             icon,
                             notifier,
                             hotkeys,
                             autostart,
                             scheduler,
                             [this](std::string_view name, const base::Json& payload) {
                               events.emplace_back(std::string(name), payload);
                             },
                             [this](int code) { exits.push_back(code); },
                             [this] { return now; },
                             dir.path() / "tray.json"};

  // Usable only when each recorded payload has a string member "action".
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(payload["action"].get<std::string>());
    return out;
  }

  // Replaces the whole model, so whatever is not set here, such as the conversation list, goes
  // back to its default.
  void sign_in(std::uint32_t unread = 0, std::string status = "online") {
    app::tray::Model m;
    m.loggedIn = true;
    m.connected = true;
    m.user = "alice";
    m.status = std::move(status);
    m.unread = unread;
    tray.replace_model(m);
  }
};

}  // namespace tray_test
