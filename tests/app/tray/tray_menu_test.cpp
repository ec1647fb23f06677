// The tray's read helpers, the menu it builds, the tooltip and the pictures.
#include <gtest/gtest.h>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/tray/tray_state.hpp"
#include "shell/hotkey_accelerator.hpp"

namespace app::tray::tray_menu_test {

// The helpers that depend on time take it as an argument, so the tests pass this fixed instant and
// build deadlines around it, and their results do not depend on when they run.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// The defaults describe a connected user who is online with nothing unread, so a test names only
// what differs.
Model signed_in(std::string status = "online", bool connected = true, std::uint32_t unread = 0) {
  Model m;
  m.loggedIn = true;
  m.connected = connected;
  m.user = "alice";
  m.status = std::move(status);
  m.unread = unread;
  return m;
}

// Separators become "-", so a whole layout can be compared as one list. Submenus are not entered
// and need a call of their own on the item's children.
std::vector<std::string> ids(const shell::TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu) out.push_back(i.kind == shell::TrayMenuItem::Kind::Separator ? "-" : i.id);
  return out;
}

// Looks at the top level only and returns a reference into the menu. A caller that keeps the
// reference must keep the menu in a variable; a temporary menu lasts only to the end of the full
// expression.
const shell::TrayMenuItem& find(const shell::TrayMenu& menu, std::string_view id) {
  for (const auto& i : menu)
    if (i.id == id) return i;
  // Static, so that the returned reference stays valid. A missing item is recorded as a failure,
  // and the test goes on with an empty one instead of crashing.
  static const shell::TrayMenuItem none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

TEST(TrayState, MuteQuietAndIconKind) {
  struct Case {
    const char* name;
    Model model;
    std::int64_t mute_until;
    bool muted;
    bool quiet;
    TrayIconKind kind;
  };
  // The rows fix the order in which the icon is chosen: offline wins over unread (five unread but
  // not connected gives Offline), and unread wins over do-not-disturb. A mute also makes the tray
  // quiet, while the dnd status makes it quiet without muting. For the deadline, -1 means forever,
  // but 0 and other negative values such as -2 mean no mute.
  const Case cases[] = {
      {"before the first sync", Model{}, 0, false, false, TrayIconKind::Offline},
      {"forever", signed_in(), -1, true, true, TrayIconKind::DoNotDisturb},
      {"a minute ahead", signed_in(), kNow + kMinute, true, true, TrayIconKind::DoNotDisturb},
      {"passed", signed_in(), kNow - 1, false, false, TrayIconKind::Normal},
      {"other negative", signed_in(), -2, false, false, TrayIconKind::Normal},
      {"dnd status only", signed_in("dnd"), 0, false, true, TrayIconKind::DoNotDisturb},
      {"dnd with unread", signed_in("dnd", true, 1), 0, false, true, TrayIconKind::Unread},
      {"not connected", signed_in("online", false, 5), 0, false, false, TrayIconKind::Offline},
      {"unread beats mute", signed_in("online", true, 2), -1, true, true, TrayIconKind::Unread},
  };
  for (const auto& c : cases) {
    Prefs p;
    p.muteUntil = c.mute_until;
    Tray tray(p);
    tray.replace_model(c.model);
    EXPECT_EQ(tray.muted(kNow), c.muted) << c.name;
    EXPECT_EQ(tray.quiet(kNow), c.quiet) << c.name;
    EXPECT_EQ(tray.icon_kind(kNow), c.kind) << c.name;
  }
}

TEST(TrayState, PresenceVocabulary) {
  EXPECT_EQ(status_label("busy"), "忙碌");
  EXPECT_EQ(status_emoji("busy"), "🔴");
  // Names are matched by exact case, and a name that is not known falls back to the label and
  // emoji of online.
  EXPECT_EQ(status_label("Busy"), "在线");
  EXPECT_EQ(status_label(""), "在线");
  EXPECT_EQ(status_emoji("gone"), "🟢");
}

TEST(TrayMenu, NotSignedIn) {
  // The third argument is the autostart state and sets that item's check mark. The mark on
  // "closetray" comes from the preferences, whose default is on.
  const auto menu = build_tray_menu(Model{}, Prefs{}, true, kNow);
  EXPECT_EQ(ids(menu),
            (std::vector<std::string>{"show", "-", "autostart", "closetray", "about", "-", "quit"}));
  EXPECT_TRUE(find(menu, "autostart").checked);
  EXPECT_TRUE(find(menu, "closetray").checked);
  EXPECT_EQ(find(menu, "quit").text, "退出 TILVARON");
  EXPECT_EQ(find(menu, "quit").accelerator, "CmdOrCtrl+Q");
}

TEST(TrayMenu, SignedInLayoutHeaderAndStatus) {
  const auto menu = build_tray_menu(signed_in("busy"), Prefs{}, false, kNow);
  EXPECT_EQ(ids(menu),
            (std::vector<std::string>{"head", "-", "show", "unread", "-", "status", "mute", "-", "autostart",
                                      "closetray", "settings", "about", "-", "quit"}));
  EXPECT_EQ(find(menu, "head").text, "🔴 alice · 忙碌");
  EXPECT_FALSE(find(menu, "head").enabled);
  const auto& status = find(menu, "status");
  EXPECT_EQ(status.text, "状态：忙碌");
  ASSERT_EQ(status.children.size(), 4u);
  // Compares each child's mark with whether it is the busy one, so a missing mark and an extra
  // mark both fail.
  for (const auto& c : status.children) EXPECT_EQ(c.checked, c.id == "st:busy") << c.id;
  EXPECT_EQ(status.children[3].text, "⛔ 勿扰");

  // Without a connection the header shows "未连接" in place of the status, although the model still
  // says busy.
  const auto offline = build_tray_menu(signed_in("busy", false), Prefs{}, false, kNow);
  EXPECT_EQ(find(offline, "head").text, "⚪ alice · 未连接");

  // An unknown status borrows the online label, but no child is checked, because the marks follow
  // the raw status and none matches "gone".
  const auto odd = build_tray_menu(signed_in("gone"), Prefs{}, false, kNow);
  EXPECT_EQ(find(odd, "status").text, "状态：在线");
  for (const auto& c : find(odd, "status").children) EXPECT_FALSE(c.checked);
}

TEST(TrayMenu, UnreadSubmenu) {
  // The number in the title comes from the model's unread total, not from the list: 12 is shown
  // with no conversations at all. The submenu then holds one disabled placeholder.
  Model m = signed_in("online", true, 12);
  auto menu = build_tray_menu(m, Prefs{}, false, kNow);
  const auto& empty = find(menu, "unread");
  EXPECT_EQ(empty.text, "未读消息（12）");
  ASSERT_EQ(empty.children.size(), 1u);
  EXPECT_EQ(empty.children[0].id, "none");
  EXPECT_FALSE(empty.children[0].enabled);

  // The first name has 20 characters and is cut to 18, counted in characters and not in bytes. An
  // empty conversation id is kept and gives the item id "conv:".
  m.convos = {{"g1", "一二三四五六七八九十一二三四五六七八九十", 3}, {"", "b", 1}};
  // This assignment replaces the items that the reference empty points into, so empty must not be
  // used from here on.
  menu = build_tray_menu(m, Prefs{}, false, kNow);
  const auto& list = find(menu, "unread");
  EXPECT_EQ(ids(list.children), (std::vector<std::string>{"conv:g1", "conv:", "-", "readall"}));
  EXPECT_EQ(list.children[0].text, "一二三四五六七八九十一二三四五六七八（3）");

  // A total of zero drops the number from the title even though the two conversations are still
  // listed.
  m.unread = 0;
  EXPECT_EQ(find(build_tray_menu(m, Prefs{}, false, kNow), "unread").text, "未读消息");
}

TEST(TrayMenu, MuteSubmenuAndRemainingTime) {
  Prefs p;
  EXPECT_EQ(ids(find(build_tray_menu(signed_in(), p, false, kNow), "mute").children),
            (std::vector<std::string>{"mute:30m", "mute:1h", "mute:8h", "mute:tomorrow", "mute:forever"}));
  // 90,000 ms is a minute and a half, shown as 1 because part minutes are cut off. An active mute
  // also puts an info line before the choices.
  p.muteUntil = kNow + 90'000;
  const auto muted_menu = build_tray_menu(signed_in(), p, false, kNow);
  const auto& mute = find(muted_menu, "mute");
  EXPECT_EQ(mute.text, "消息免打扰 ✓");
  EXPECT_EQ(ids(mute.children)[0], "mute:info");
  EXPECT_EQ(mute.children[0].text, "还剩 1 分钟");

  struct Case {
    std::int64_t until;
    const char* text;
  };
  // Minutes round down but not below 1: 30 seconds gives 1, and 59 minutes 59 seconds gives 59,
  // not an hour. From an hour on the text splits, so 125 minutes becomes 2 hours 5 minutes.
  const Case cases[] = {
      {kNow + 90'000, "还剩 1 分钟"},
      {kNow + 30'000, "还剩 1 分钟"},
      {kNow + 59 * kMinute + 59'000, "还剩 59 分钟"},
      {kNow + 125 * kMinute, "还剩 2 小时 5 分"},
      {-1, "已开启（直到手动关闭）"},
  };
  for (const auto& c : cases) EXPECT_EQ(mute_remaining_text(c.until, kNow), c.text) << c.until;
}

TEST(TrayMenu, NextMorning) {
  constexpr std::int64_t kDay = 86'400'000;
  // A whole number of days since the epoch, so minutes added to it read as a UTC time of day: 479
  // is 07:59 and 480 is 08:00. The second argument of next_morning_deadline is the local offset in
  // minutes east of UTC.
  const std::int64_t midnight_utc = 20'000 * kDay;
  // 23:30 at UTC+8 is 15:30 UTC; the mute ends at 08:00 local next day, 00:00 UTC.
  EXPECT_EQ(next_morning_deadline(midnight_utc - 8 * 3'600'000 - 30 * kMinute + kDay, 480),
            midnight_utc + kDay);
  // 07:59 UTC ends at 08:00 the same day; 08:00 ends at 08:00 the next day.
  EXPECT_EQ(next_morning_deadline(midnight_utc + 479 * kMinute, 0), midnight_utc + 480 * kMinute);
  // At exactly 08:00 the deadline must move a full day on, or the mute would end the moment it
  // began.
  EXPECT_EQ(next_morning_deadline(midnight_utc + 480 * kMinute, 0), midnight_utc + kDay + 480 * kMinute);
}

TEST(TrayVisual, Tooltip) {
  struct Case {
    Model model;
    bool muted;
    const char* text;
  };
  // The mute note comes from the separate flag, not from the model. A lost connection replaces the
  // status text but keeps the unread line, and that line is left out when the count is zero.
  const Case cases[] = {
      {Model{}, false, "TILVARON\n未登录"},
      {signed_in("away"), false, "TILVARON\nalice · 离开"},
      {signed_in("dnd"), false, "TILVARON\nalice · 勿扰"},
      {signed_in("online", true, 3), true, "TILVARON\nalice · 在线 · 免打扰\n3 条未读消息"},
      {signed_in("online", false, 4), false, "TILVARON\nalice · 未连接\n4 条未读消息"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.model, c.muted), c.text);
}

TEST(TrayArtwork, PicturesHaveTheirSizesAndDiffer) {
  // Walks the four icon kinds by number and compares each picture with all earlier ones, so any
  // two kinds that look alike fail. A fifth kind would need a higher bound here.
  for (int k = 0; k < 4; ++k) {
    const auto& img = tray_icon_image(static_cast<TrayIconKind>(k));
    EXPECT_EQ(img.width, 64);
    EXPECT_EQ(img.rgba.size(), 64u * 64 * 4);
    for (int j = 0; j < k; ++j) EXPECT_NE(img, tray_icon_image(static_cast<TrayIconKind>(j)));
  }
  EXPECT_EQ(badge_image(3).width, 32);
  EXPECT_NE(badge_image(3), badge_image(4));
  // Counts from 10 up share one picture, while 9 still has its own.
  EXPECT_EQ(badge_image(10), badge_image(250));
  EXPECT_NE(badge_image(9), badge_image(10));
  const auto& clear = transparent_image();
  // All four channels are zero, alpha included, which is what makes the picture invisible.
  EXPECT_TRUE(std::ranges::all_of(clear.rgba, [](std::uint8_t b) { return b == 0; }));
}

TEST(HotkeyAccelerator, Parses) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;
  };
  // Names are read without regard to case and the key comes back in its standard spelling:
  // "arrowup" gives "ArrowUp". A key without modifiers is accepted.
  const Case cases[] = {
      {"CommandOrControl+Alt+Z", shell::kHotkeyControl | shell::kHotkeyAlt, "Z"},
      {"Control+Shift+5", shell::kHotkeyControl | shell::kHotkeyShift, "5"},
      {"Super+F12", shell::kHotkeySuper, "F12"},
      {"Alt+Space", shell::kHotkeyAlt, "Space"},
      {"ctrl+arrowup", shell::kHotkeyControl, "ArrowUp"},
      {"Z", 0, "Z"},
  };
  for (const auto& c : cases) {
    auto h = shell::parse_accelerator(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error().message;
    EXPECT_EQ(h->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(h->key, c.key) << c.text;
  }
  // Function keys are bounded on both sides, so F0 and F25 fail. "Control+Alt" has modifiers but
  // no key, and a leading space is not trimmed.
  for (const char* bad :
       {"", "Control+", "Control+Nope", "Hyper+Z", "Control+Alt", "F0", "F25", " Control+Z"})
    EXPECT_FALSE(shell::parse_accelerator(bad)) << bad;
  // The settings dialog shows the parser's reason after "快捷键格式不正确："; it is worded for the user.
  const std::pair<const char*, const char*> reasons[] = {
      {"Control++Z", "组合键「Control++Z」里有空的部分"},
      {"Hyper+Z", "不认识的修饰键「Hyper」"},
      {"Control+Nope", "不认识的按键「Nope」"},
  };
  // Each reason quotes the part at fault as it was typed. For an empty part there is nothing to
  // quote, so the whole text is shown.
  for (const auto& [text, reason] : reasons) {
    auto h = shell::parse_accelerator(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().message, reason);
  }
}

}  // namespace app::tray::tray_menu_test
