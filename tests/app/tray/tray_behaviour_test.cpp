// The tray's behaviour against fakes of the shell: notifications and signals, the
// menu and icon handlers, the quit flow, closing to the tray, the mute watch, the
// preference commands and the global shortcut.
#include <gtest/gtest.h>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_commands.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_signals.hpp"
#include "app/tray/tray_window_events.hpp"
#include "tray_fakes.hpp"

namespace app::tray::tray_behaviour_test {

using base::Json;
using tray_test::TrayRig;
// Times in these tests are in milliseconds, the unit of rig.now and muteUntil, so half an hour is
// 30 * kMinute = 1'800'000.
constexpr std::int64_t kMinute = 60'000;

// Each row runs on its own rig, and both the returned value and the fake notifier's record are
// checked, so a command that claims success without delivering, or delivers without saying so,
// fails. The rows fix what force can override: a window in front gives way to it, while notify
// off, a running mute and the dnd status hold even when it is true.
TEST(TrayNotify, WhenANotificationIsShown) {
  // setup runs after the rig is built and before the command. A force of nullopt means the caller
  // gave no choice, and by the rows for a window in front it acts like false.
  struct Case {
    const char* name;
    std::function<void(TrayRig&)> setup;
    std::optional<bool> force;
    bool shown;
  };
  // muteUntil has three kinds of value here: -1 mutes without end, a time ahead of now mutes until
  // then, and a time behind now no longer mutes. With now - 1 the deadline is one millisecond old
  // and the notification goes out. Being focused does not count as being in front while the window
  // is minimised.
  const Case cases[] = {
      {"window in the back", [](TrayRig&) {}, std::nullopt, true},
      {"notify off", [](TrayRig& r) { r.tray.replace_prefs(Prefs{.notify = false}); }, true, false},
      {"muted forever", [](TrayRig& r) { r.tray.replace_prefs(Prefs{.muteUntil = -1}); }, true, false},
      {"muted until later", [](TrayRig& r) { r.tray.replace_prefs(Prefs{.muteUntil = r.now + kMinute}); },
       true, false},
      {"mute passed", [](TrayRig& r) { r.tray.replace_prefs(Prefs{.muteUntil = r.now - 1}); }, std::nullopt,
       true},
      {"own status dnd", [](TrayRig& r) { r.sign_in(0, "dnd"); }, true, false},
      {"window in front", [](TrayRig& r) { r.window.focused = true; }, std::nullopt, false},
      {"window in front, forced", [](TrayRig& r) { r.window.focused = true; }, true, true},
      {"window in front, force false", [](TrayRig& r) { r.window.focused = true; }, false, false},
      {"focused but minimised", [](TrayRig& r) { r.window.focused = r.window.minimized = true; },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    TrayRig rig;
    c.setup(rig);
    EXPECT_EQ(tray_notify_command(rig.ctx, "Bob", "hi", c.force), Json(c.shown)) << c.name;
    EXPECT_EQ(rig.notifier.shown.size(), c.shown ? 1u : 0u) << c.name;
  }
}

// With preview off both the sender and the text are replaced, so neither "Bob" nor "secret"
// reaches the desktop. Sound off leaves the sound name unset instead of naming a silent one.
TEST(TrayNotify, PreviewSoundAndRefusal) {
  TrayRig rig(Prefs{.preview = false, .sound = false});
  EXPECT_EQ(tray_notify_command(rig.ctx, "Bob", "secret", std::nullopt), Json(true));
  ASSERT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.notifier.shown[0].title, "TILVARON");
  EXPECT_EQ(rig.notifier.shown[0].body, "你收到一条新消息");
  EXPECT_FALSE(rig.notifier.shown[0].sound_name);

  // The default preferences give the opposite result: the real text and a named sound.
  TrayRig loud;
  EXPECT_EQ(tray_notify_command(loud.ctx, "Bob", "hi", std::nullopt), Json(true));
  EXPECT_EQ(loud.notifier.shown[0].sound_name, "IM");
  EXPECT_EQ(loud.notifier.shown[0].body, "hi");

  // A notification the service did not take is not reported as shown.
  loud.notifier.accept = false;
  EXPECT_EQ(tray_notify_command(loud.ctx, "Bob", "hi", std::nullopt), Json(false));
}

// The preferences would block an ordinary notification twice over, by notify and by an endless
// mute, and the focused window would block it a third time. The test notification passes them all
// but still follows the sound preference. Success is a null Json, not true as for
// tray_notify_command.
TEST(TrayNotify, TestNotificationIgnoresMuteAndWindow) {
  TrayRig rig(Prefs{.notify = false, .sound = false, .muteUntil = -1});
  rig.window.focused = true;
  EXPECT_EQ(tray_test_notify_command(rig.ctx), Json());
  ASSERT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.notifier.shown[0].body, "这是一条测试通知，通知功能工作正常。");
  EXPECT_FALSE(rig.notifier.shown[0].sound_name);

  // Without a notification service the button must not say it was sent.
  rig.notifier.accept = false;
  // Here a refusal is an error with its own text, whereas tray_notify_command reports the same
  // refusal as a plain false.
  const auto refused = tray_test_notify_command(rig.ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNoNotificationServiceText);
}

// Builds a complete, signed-in model, so that two calls differ just in the arguments a test varies
// and a sync sees no other change.
Json model_json(std::uint32_t unread, std::string status = "online", std::int64_t tz = 0) {
  return Json{{"loggedIn", true}, {"user", "alice"},         {"status", status}, {"connected", true},
              {"unread", unread}, {"convos", Json::array()}, {"tzOffsetMin", tz}};
}

// Walks the unread count through 3, 5, 4 and 0 on one rig. The steps depend on each other, because
// a sync compares the new count with the model left by the previous one. The window is minimised
// first, since a window in front would suppress the signals.
TEST(TraySync, RiseOfUnreadRaisesSignals) {
  TrayRig rig;
  rig.window.minimized = true;
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(3)));
  EXPECT_TRUE(rig.tray.flashing.load());
  EXPECT_EQ(rig.window.attention, 1);
  ASSERT_TRUE(rig.icon.menu);
  EXPECT_EQ(rig.icon.tooltip, "TILVARON\nalice · 在线\n3 条未读消息");
  ASSERT_TRUE(rig.window.overlay);
  EXPECT_EQ(*rig.window.overlay, badge_image(3));

  // The blink task: transparent first, then the status icon, until stopped.
  ASSERT_EQ(rig.scheduler.run_pending(), 1);
  EXPECT_EQ(rig.icon.images.back(), transparent_image());
  // The tick that has just run queued its successor, so exactly one task is waiting, now with the
  // blink period as its delay.
  ASSERT_EQ(rig.scheduler.pending.size(), 1u);
  EXPECT_EQ(rig.scheduler.pending[0].first, kFlashPeriod);
  rig.scheduler.run_pending();
  EXPECT_EQ(rig.icon.images.back(), tray_icon_image(TrayIconKind::Unread));

  // A second rise starts no second task; a fall keeps it going.
  const auto gen = rig.tray.flash_gen.load();
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(5)));
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(4)));
  EXPECT_EQ(rig.tray.flash_gen.load(), gen);
  EXPECT_EQ(rig.window.attention, 2);
  EXPECT_EQ(rig.scheduler.pending.size(), 1u);

  // Zero stops it, and the task ends at its next tick.
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(0)));
  // The flag, the icon and the overlay are put back during the sync itself, without waiting for
  // the queued tick. That tick is still pending and must find the blink stopped, so that it
  // neither touches the icon again nor queues another.
  EXPECT_FALSE(rig.tray.flashing.load());
  EXPECT_EQ(rig.icon.images.back(), tray_icon_image(TrayIconKind::Normal));
  EXPECT_FALSE(rig.window.overlay);
  rig.scheduler.run_pending();
  EXPECT_TRUE(rig.scheduler.pending.empty());
}

TEST(TraySync, SameModelChangesNothingAndQuietOrFrontRaisesNothing) {
  TrayRig rig;
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(0)));
  // The count is taken after the first sync, which builds the menu, so the comparisons below
  // measure just the later syncs.
  const int sets = rig.icon.menu_sets;
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(0)));
  EXPECT_EQ(rig.icon.menu_sets, sets);
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(0, "online", 480)));  // only the zone
  EXPECT_EQ(rig.icon.menu_sets, sets + 1);

  // The unread count rises from 0 to 2, but the user is already looking at the window.
  rig.window.focused = true;
  ASSERT_TRUE(tray_sync_command(rig.ctx, model_json(2)));
  EXPECT_FALSE(rig.tray.flashing.load());
  EXPECT_EQ(rig.window.attention, 0);

  TrayRig quiet(Prefs{.flash = false});
  quiet.window.visible = false;
  ASSERT_TRUE(tray_sync_command(quiet.ctx, model_json(1)));
  EXPECT_FALSE(quiet.tray.flashing.load());  // flash off: attention only
  EXPECT_EQ(quiet.window.attention, 1);
  // The first of these two syncs changes the status alone and keeps the count at 1. The rise from
  // 1 to 2 then happens wholly under dnd, so attention staying at 1 shows that dnd silenced the
  // rise.
  ASSERT_TRUE(tray_sync_command(quiet.ctx, model_json(1, "dnd")));
  ASSERT_TRUE(tray_sync_command(quiet.ctx, model_json(2, "dnd")));
  EXPECT_EQ(quiet.window.attention, 1);
}

// The count arrives as the string "3", which is rejected, not converted. Decoding must finish
// before anything is stored: the earlier count of 2 survives and no menu is set.
TEST(TraySync, UndecodableModelLeavesTheTrayAlone) {
  TrayRig rig;
  rig.sign_in(2);
  auto bad = tray_sync_command(rig.ctx, Json{{"unread", "3"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid type")) << bad.error().message;
  EXPECT_EQ(rig.tray.model_snapshot().unread, 2u);
  EXPECT_FALSE(rig.icon.menu);
}

// The window starts hidden, so finding it visible afterwards means the handler showed it. Items
// that need the page in view show the window, while marking as read and changing the status work
// in the background.
TEST(TrayActions, MenuItems) {
  struct Case {
    const char* id;
    std::vector<std::string> actions;
    Json last_arg;
    bool shows_window;
  };
  // Just the leading prefix is cut from an id: "conv:g:42" yields "g:42" with its inner colon
  // kept, and a bare "conv:" yields an empty string, not null. "head" and "mute:info" reach the
  // handler but have no effect.
  const Case cases[] = {
      {"show", {}, nullptr, true},
      {"about", {"about"}, nullptr, true},
      {"settings", {"settings"}, nullptr, true},
      {"readall", {"readall"}, nullptr, false},
      {"conv:g:42", {"open"}, "g:42", true},
      {"conv:", {"open"}, "", true},
      {"st:away", {"status"}, "away", false},
      {"head", {}, nullptr, false},
      {"mute:info", {}, nullptr, false},
  };
  for (const auto& c : cases) {
    TrayRig rig;
    rig.window.visible = false;
    on_tray_menu_event(rig.ctx, c.id);
    EXPECT_EQ(rig.actions(), c.actions) << c.id;
    // Rows without actions leave events empty, and calling back() on an empty vector is undefined.
    if (!c.actions.empty()) {
      EXPECT_EQ(rig.events.back().second["arg"], c.last_arg) << c.id;
    }
    EXPECT_EQ(rig.window.visible, c.shows_window) << c.id;
  }
}

// A mute chosen in the menu has to arrive in three places with the same value: the preferences in
// memory, the file they are saved to and the event sent to the page. If one lagged behind, the
// page or the next start would show a different mute.
TEST(TrayActions, MuteItemsSetTheDeadlineAndTellThePage) {
  struct Case {
    const char* id;
    std::int64_t offset;  // from now; 0 and -1 as they are
    bool relative;
  };
  const Case cases[] = {{"mute:30m", 30 * kMinute, true},
                        {"mute:1h", 60 * kMinute, true},
                        {"mute:8h", 480 * kMinute, true},
                        {"mute:forever", -1, false},
                        {"mute:off", 0, false}};
  for (const auto& c : cases) {
    TrayRig rig;
    rig.sign_in();
    on_tray_menu_event(rig.ctx, c.id);
    // For "mute:1h" this is now + 60 * 60'000 = now + 3'600'000. The "forever" and "off" items
    // store -1 and 0 directly, as adding now would turn them into ordinary deadlines.
    const std::int64_t want = c.relative ? rig.now + c.offset : c.offset;
    EXPECT_EQ(rig.tray.prefs_snapshot().muteUntil, want) << c.id;
    EXPECT_EQ(load_prefs(rig.ctx.prefs_file).muteUntil, want) << c.id;
    ASSERT_EQ(rig.actions(), std::vector<std::string>{"prefs"}) << c.id;
    EXPECT_EQ(rig.events[0].second["arg"]["muteUntil"], want) << c.id;
    EXPECT_EQ(rig.events[0].second["arg"].size(), 10u);
  }
}

// The page's offset decides both which day is tomorrow and when 08:00 falls. At +480 minutes the
// local time is 23:30 on day 20'000, so the next morning is 8.5 hours away. Working in UTC would
// give 08:00 UTC on day 20'001, eight hours too late for this user.
TEST(TrayActions, MuteUntilTomorrowMorningUsesThePagesZone) {
  TrayRig rig;
  app::tray::Model m;
  m.loggedIn = true;
  m.tzOffsetMin = 480;
  rig.tray.replace_model(m);
  constexpr std::int64_t kDay = 86'400'000;
  rig.now = 20'000 * kDay + 15 * 60 * kMinute + 30 * kMinute;  // 15:30 UTC, 23:30 at UTC+8
  on_tray_menu_event(rig.ctx, "mute:tomorrow");
  EXPECT_EQ(rig.tray.prefs_snapshot().muteUntil, 20'001 * kDay);  // 08:00 local is 00:00 UTC
}

TEST(TrayActions, SwitchesAndIconClicks) {
  TrayRig rig;
  on_tray_menu_event(rig.ctx, "autostart");
  EXPECT_TRUE(rig.autostart.on);
  // The menu is rebuilt after the switch, so its check mark shows the new state. The index holds
  // just for the signed-out menu.
  EXPECT_TRUE(rig.icon.menu->at(2).checked);  // not signed in: show, -, autostart
  on_tray_menu_event(rig.ctx, "closetray");
  EXPECT_FALSE(rig.tray.prefs_snapshot().closeToTray);
  EXPECT_FALSE(load_prefs(rig.ctx.prefs_file).closeToTray);
  // Neither switch sends the page an event, unlike the mute items, which send "prefs".
  EXPECT_TRUE(rig.events.empty());

  // No unread: a click toggles the window.
  rig.window.focused = true;
  // The first click finds the window visible and focused, so it hides it. The second finds it
  // hidden, and must both show and focus it.
  on_tray_icon_event(rig.ctx, TrayIconEvent::LeftClick);
  EXPECT_FALSE(rig.window.visible);
  on_tray_icon_event(rig.ctx, TrayIconEvent::LeftClick);
  EXPECT_TRUE(rig.window.visible && rig.window.focused);
  EXPECT_TRUE(rig.events.empty());

  // Unread and the window hidden: show it and open the latest conversation.
  rig.sign_in(2);
  rig.window.hide();
  on_tray_icon_event(rig.ctx, TrayIconEvent::LeftClick);
  EXPECT_TRUE(rig.window.visible);
  EXPECT_EQ(rig.actions(), std::vector<std::string>{"open_latest"});
  // Other icon events are ignored, so the count stays at the single "open_latest" from the click
  // before.
  on_tray_icon_event(rig.ctx, TrayIconEvent::Other);
  EXPECT_EQ(rig.events.size(), 1u);
}

// The first request asks the page to quit and queues a fallback exit after 1500 ms, so a page that
// does not answer cannot keep the process alive. A second request skips the wait.
TEST(TrayQuit, FirstRequestWaitsSecondEndsAtOnce) {
  TrayRig rig;
  on_tray_menu_event(rig.ctx, "quit");
  EXPECT_EQ(rig.actions(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(rig.exits.empty());
  ASSERT_EQ(rig.scheduler.pending.size(), 1u);
  EXPECT_EQ(rig.scheduler.pending[0].first, std::chrono::milliseconds(1500));
  // A close while quitting goes ahead.
  EXPECT_EQ(on_main_window_event(rig.ctx, MainWindowEvent::CloseRequested), CloseDecision::Allow);
  on_tray_menu_event(rig.ctx, "quit");
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  // The fallback is not cancelled by the immediate exit. The fake records an exit and returns, so
  // running the queued task adds a second 0.
  rig.scheduler.run_pending();
  EXPECT_EQ(rig.exits, (std::vector<int>{0, 0}));
}

// Closing to the tray answers Prevent and hides the window. The hint is remembered in the saved
// preferences, not just in memory, so the second close hides the window without another
// notification.
TEST(TrayClose, HidesWithTheHintOnce) {
  TrayRig rig;
  EXPECT_EQ(on_main_window_event(rig.ctx, MainWindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_FALSE(rig.window.visible);
  ASSERT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.notifier.shown[0].title, "TILVARON 仍在后台运行");
  EXPECT_FALSE(rig.notifier.shown[0].sound_name);
  EXPECT_TRUE(load_prefs(rig.ctx.prefs_file).closeHintShown);
  rig.window.show();
  on_main_window_event(rig.ctx, MainWindowEvent::CloseRequested);
  EXPECT_FALSE(rig.window.visible);
  EXPECT_EQ(rig.notifier.shown.size(), 1u);

  // No tray host to come back from: closing quits, the window stays until the process ends
  // and no hint promises a tray icon.
  TrayRig no_host;
  no_host.icon.in_tray = false;
  EXPECT_EQ(on_main_window_event(no_host.ctx, MainWindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_EQ(no_host.actions(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(no_host.window.visible);
  EXPECT_FALSE(no_host.window.minimized);
  EXPECT_TRUE(no_host.notifier.shown.empty());
  EXPECT_FALSE(load_prefs(no_host.ctx.prefs_file).closeHintShown);

  // With closeToTray off the close is still prevented, because quitting goes through the page
  // first. The window may close by itself once the quit is under way, as the quit test shows.
  TrayRig quitter(Prefs{.closeToTray = false});
  EXPECT_EQ(on_main_window_event(quitter.ctx, MainWindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_EQ(quitter.actions(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(quitter.window.visible);
}

// Gaining focus is a stop signal for a running blink and must leave the icon alone otherwise,
// which is why the number of images set is compared first. The icon returns to the offline one
// because nobody is signed in on this rig.
TEST(TrayClose, FocusStopsBlinking) {
  TrayRig rig;
  const auto images = rig.icon.images.size();
  on_main_window_event(rig.ctx, MainWindowEvent::FocusGained);
  EXPECT_EQ(rig.icon.images.size(), images);  // not blinking: nothing changes
  start_tray_flash(rig.ctx);
  on_main_window_event(rig.ctx, MainWindowEvent::FocusGained);
  EXPECT_FALSE(rig.tray.flashing.load());
  // One start followed by one stop leaves the generation at 2, so stopping moves it as well as
  // starting. A tick queued by the stopped blink can then tell that it is out of date.
  EXPECT_EQ(rig.tray.flash_gen.load(), 2u);
  EXPECT_EQ(rig.icon.images.back(), tray_icon_image(TrayIconKind::Offline));
}

// The clock moves only where the test changes rig.now, so running the pending task does not by
// itself bring the deadline nearer. The first tick comes before the deadline and refreshes the
// menu; the second, 30'000 ms later, comes after it, resets muteUntil to 0 and tells the page.
TEST(TrayMuteWatch, EndsPassedDeadlinesEveryPeriod) {
  TrayRig rig(Prefs{.muteUntil = 1'700'000'010'000});
  rig.sign_in();
  start_mute_watch(rig.ctx);
  ASSERT_EQ(rig.scheduler.pending.size(), 1u);
  EXPECT_EQ(rig.scheduler.pending[0].first, std::chrono::milliseconds(30'000));
  rig.scheduler.run_pending();  // still ahead: only the menu
  EXPECT_EQ(rig.tray.prefs_snapshot().muteUntil, 1'700'000'010'000);
  EXPECT_EQ(rig.icon.menu_sets, 1);
  rig.now += 30'000;
  rig.scheduler.run_pending();
  EXPECT_EQ(rig.tray.prefs_snapshot().muteUntil, 0);
  EXPECT_EQ(rig.actions(), std::vector<std::string>{"prefs"});
  EXPECT_EQ(rig.scheduler.pending.size(), 1u);  // the watch goes on

  // -1 is numerically smaller than any current time, so a bare "deadline < now" comparison would
  // end an endless mute. Ten days later it must still stand.
  rig.tray.replace_prefs(Prefs{.muteUntil = -1});
  rig.now += 10 * 86'400'000LL;
  rig.scheduler.run_pending();
  EXPECT_EQ(rig.tray.prefs_snapshot().muteUntil, -1);
}

TEST(TrayPrefsCommands, ViewAndPatches) {
  TrayRig rig;
  Json view = tray_prefs_get_command(rig.ctx);
  // The view is wider than the "prefs" event of the mute items: 13 fields against 10. It also
  // reports state such as autostart, muted and os.
  EXPECT_EQ(view.size(), 13u);
  EXPECT_EQ(view["autostart"], false);
  EXPECT_EQ(view["muted"], false);
  EXPECT_EQ(view["os"], "linux");

  auto set = tray_prefs_set_command(rig.ctx, Json{{"notify", false}});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ((*set)["notify"], false);
  EXPECT_FALSE(load_prefs(rig.ctx.prefs_file).notify);

  // These patches succeed and change nothing: null, a value that is not an object, an unknown key,
  // and an autostart that is not a boolean. The last differs from notify below, where a wrong type
  // is an error.
  for (const Json& inert : {Json(nullptr), Json::array({1}), Json{{"nope", 1}}, Json{{"autostart", "yes"}}}) {
    auto same = tray_prefs_set_command(rig.ctx, inert);
    ASSERT_TRUE(same) << inert.dump();
    EXPECT_EQ(*same, tray_prefs_get_command(rig.ctx)) << inert.dump();
    EXPECT_FALSE(rig.autostart.on);
  }

  auto bad = tray_prefs_set_command(rig.ctx, Json{{"notify", "no"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid type: string \"no\"")) << bad.error().message;
  // notify is still false from the earlier patch, so the failed one left the stored value alone.
  EXPECT_FALSE(rig.tray.prefs_snapshot().notify);

  // muted is worked out from muteUntil for the view, so the patch never sets it directly.
  auto muted = tray_prefs_set_command(rig.ctx, Json{{"muteUntil", -1}});
  ASSERT_TRUE(muted);
  EXPECT_EQ((*muted)["muted"], true);
}

TEST(TrayPrefsCommands, MuteOrDndStopsBlinking) {
  TrayRig rig;
  start_tray_flash(rig.ctx);
  ASSERT_TRUE(tray_prefs_set_command(rig.ctx, Json{{"flash", false}}));
  EXPECT_TRUE(rig.tray.flashing.load());                                 // turning flash off does not stop it
  // A deadline of 5 would not hold back a notification, as it lies long before now. For stopping
  // the blink, being non-zero is enough.
  ASSERT_TRUE(tray_prefs_set_command(rig.ctx, Json{{"muteUntil", 5}}));  // passed, yet non-zero
  EXPECT_FALSE(rig.tray.flashing.load());

  start_tray_flash(rig.ctx);
  rig.sign_in(0, "dnd");
  ASSERT_TRUE(tray_prefs_set_command(rig.ctx, Json{{"badge", false}}));
  EXPECT_FALSE(rig.tray.flashing.load());
}

// A patch is applied as a whole or not at all, although autostart lives outside the preferences.
// When the system refuses the autostart change, the notify value in the same patch is dropped too.
TEST(TrayPrefsCommands, AutostartAndItsFailures) {
  TrayRig rig;
  auto on = tray_prefs_set_command(rig.ctx, Json{{"autostart", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["autostart"], true);

  rig.autostart.refuse = true;
  auto refused = tray_prefs_set_command(rig.ctx, Json{{"autostart", false}, {"notify", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "开机自启设置失败：read-only config");
  EXPECT_TRUE(rig.tray.prefs_snapshot().notify);

  // A patch that fails later leaves start at log-in as it was.
  rig.autostart.refuse = false;
  rig.hotkeys.taken_elsewhere.insert("Q");
  // Asks for autostart off together with a key that another program holds. The hotkey failure must
  // not leave autostart switched off, and the same goes for the badly typed sound below.
  auto failed = tray_prefs_set_command(rig.ctx, Json{{"autostart", false}, {"hotkey", "Alt+Q"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rig.autostart.on);
  auto bad_value = tray_prefs_set_command(rig.ctx, Json{{"autostart", false}, {"sound", 1}});
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(rig.autostart.on);
}

// The steps share one rig, since what matters is what stays registered after each call.
// CommandOrControl resolves to Control here, and registering the same combination twice must leave
// one entry.
TEST(TrayHotkey, RegistrationAndHandler) {
  TrayRig rig;
  ASSERT_TRUE(register_hotkey(rig.ctx, "CommandOrControl+Alt+Z"));
  const shell::Hotkey z{shell::kHotkeyControl | shell::kHotkeyAlt, "Z"};
  EXPECT_EQ(rig.hotkeys.registered, std::vector<shell::Hotkey>{z});
  ASSERT_TRUE(register_hotkey(rig.ctx, "CommandOrControl+Alt+Z"));  // again: re-registered
  EXPECT_EQ(rig.hotkeys.registered, std::vector<shell::Hotkey>{z});

  rig.window.focused = true;
  on_global_shortcut(rig.ctx, z, false);  // release: nothing
  EXPECT_TRUE(rig.window.visible);
  on_global_shortcut(rig.ctx, z, true);
  EXPECT_FALSE(rig.window.visible);
  on_global_shortcut(rig.ctx, z, true);
  EXPECT_TRUE(rig.window.visible && rig.window.focused);
  // The modifiers have to match as well as the key: Alt+Z is a different shortcut from
  // Control+Alt+Z, so the visible window is not toggled.
  on_global_shortcut(rig.ctx, shell::Hotkey{shell::kHotkeyAlt, "Z"}, true);  // not ours
  EXPECT_TRUE(rig.window.visible);

  auto bad = register_hotkey(rig.ctx, "Control+Nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("快捷键格式不正确：")) << bad.error().message;
  // The earlier shortcut is gone even though the new text could not be parsed. A caller that wants
  // to keep the old one must register it again.
  EXPECT_TRUE(rig.hotkeys.registered.empty());

  rig.hotkeys.taken_elsewhere.insert("Q");
  auto held = register_hotkey(rig.ctx, "Alt+Q");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "快捷键注册失败（可能已被其它程序占用）：BadAccess");

  // Blank text means no shortcut, so it succeeds with nothing registered instead of being reported
  // as a bad format.
  ASSERT_TRUE(register_hotkey(rig.ctx, "  "));
  EXPECT_TRUE(rig.hotkeys.registered.empty());
}

// register_hotkey by itself leaves nothing registered when it fails, so the preference command has
// to bring the old shortcut back. After the bad patch both the registration and the stored text
// are the default again.
TEST(TrayHotkey, PatchesReRegisterOrRestore) {
  TrayRig rig;
  ASSERT_TRUE(register_hotkey(rig.ctx, kDefaultHotkey));
  const shell::Hotkey z{shell::kHotkeyControl | shell::kHotkeyAlt, "Z"};

  ASSERT_TRUE(tray_prefs_set_command(rig.ctx, Json{{"hotkeyOn", false}}));
  EXPECT_TRUE(rig.hotkeys.registered.empty());
  ASSERT_TRUE(tray_prefs_set_command(rig.ctx, Json{{"hotkeyOn", true}}));
  EXPECT_EQ(rig.hotkeys.registered, std::vector<shell::Hotkey>{z});

  auto bad = tray_prefs_set_command(rig.ctx, Json{{"hotkey", "Control+Nope"}, {"hotkeyOn", true}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("快捷键格式不正确："));
  EXPECT_EQ(rig.hotkeys.registered, std::vector<shell::Hotkey>{z});
  EXPECT_EQ(rig.tray.prefs_snapshot().hotkey, kDefaultHotkey);
}

}  // namespace app::tray::tray_behaviour_test
