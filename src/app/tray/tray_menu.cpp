#include "app/tray/tray_menu.hpp"

#include "app/tray/tray_state.hpp"

namespace app::tray {
namespace tray_menu_detail {

using Item = shell::TrayMenuItem;
using Kind = shell::TrayMenuItem::Kind;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kEightHoursMs = 28'800'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kMinuteMs = 60'000;

Item item(std::string id, std::string text, bool enabled = true) {
  Item i;
  i.id = std::move(id);
  i.text = std::move(text);
  i.enabled = enabled;
  return i;
}

Item check(std::string id, std::string text, bool checked) {
  Item i = item(std::move(id), std::move(text));
  i.kind = Kind::Check;
  i.checked = checked;
  return i;
}

Item submenu(std::string id, std::string text, std::vector<Item> children) {
  Item i = item(std::move(id), std::move(text));
  i.kind = Kind::Submenu;
  i.children = std::move(children);
  return i;
}

Item separator() {
  Item i;
  i.kind = Kind::Separator;
  return i;
}

Item unread_menu(const Model& model) {
  std::vector<Item> children;
  for (const Conv& c : model.convos) {
    children.push_back(
        item("conv:" + c.id, utf8_prefix(c.name, kConvNameChars) + "（" + std::to_string(c.count) + "）"));
  }
  if (model.convos.empty()) {
    children.push_back(item("none", "没有未读消息", false));
  } else {
    children.push_back(separator());
    children.push_back(item("readall", "全部标为已读"));
  }
  std::string title = "未读消息";
  if (model.unread > 0) title += "（" + std::to_string(model.unread) + "）";
  return submenu("unread", title, std::move(children));
}

Item status_menu(const Model& model) {
  const std::string_view current = model.status.empty() ? std::string_view("online") : model.status;
  std::vector<Item> children;
  for (std::string_view s : kStatuses) {
    children.push_back(check("st:" + std::string(s),
                             std::string(status_emoji(s)) + " " + std::string(status_label(s)),
                             s == current));
  }
  return submenu("status", "状态：" + std::string(status_label(model.status)), std::move(children));
}

Item mute_menu(const Prefs& prefs, std::int64_t now_ms) {
  const bool muted = mute_active(prefs.muteUntil, now_ms);
  std::vector<Item> children;
  if (muted) {
    children.push_back(item("mute:info", mute_remaining_text(prefs.muteUntil, now_ms), false));
    children.push_back(item("mute:off", "恢复通知"));
    children.push_back(separator());
  }
  children.push_back(item("mute:30m", "30 分钟"));
  children.push_back(item("mute:1h", "1 小时"));
  children.push_back(item("mute:8h", "8 小时"));
  children.push_back(item("mute:tomorrow", "到明天早上 8 点"));
  children.push_back(item("mute:forever", "直到我关闭"));
  return submenu("mute", muted ? "消息免打扰 ✓" : "消息免打扰", std::move(children));
}

}  // namespace tray_menu_detail

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::string status_header(const Model& model) {
  if (!model.connected)
    return std::string(kNotConnectedEmoji) + " " + model.user + " · " + std::string(kNotConnectedLabel);
  return std::string(status_emoji(model.status)) + " " + model.user + " · " +
         std::string(status_label(model.status));
}

std::string mute_remaining_text(std::int64_t mute_until, std::int64_t now_ms) {
  namespace d = tray_menu_detail;
  if (mute_until == kMuteForever) return "已开启（直到手动关闭）";
  const std::int64_t diff = mute_until - now_ms;
  const std::int64_t left = diff < 1 ? 0 : diff;
  if (diff < d::kHourMs) {
    std::int64_t minutes = left / d::kMinuteMs;
    if (minutes < 1) minutes = 1;
    return "还剩 " + std::to_string(minutes) + " 分钟";
  }
  return "还剩 " + std::to_string(left / d::kHourMs) + " 小时 " + std::to_string((left / d::kMinuteMs) % 60) +
         " 分";
}

std::int64_t next_morning_deadline(std::int64_t now_ms, std::int64_t tz_offset_min) {
  namespace d = tray_menu_detail;
  const std::int64_t offset = tz_offset_min * d::kMinuteMs;
  const std::int64_t local = now_ms + offset;
  std::int64_t into_day = local % d::kDayMs;
  if (into_day < 0) into_day += d::kDayMs;
  const std::int64_t day_start = local - into_day;
  const std::int64_t eight = day_start + d::kEightHoursMs;
  const std::int64_t target = local < eight ? eight : day_start + d::kDayMs + d::kEightHoursMs;
  return target - offset;
}

shell::TrayMenu build_tray_menu(const Model& model, const Prefs& prefs, bool autostart_on,
                                std::int64_t now_ms) {
  namespace d = tray_menu_detail;
  shell::TrayMenu menu;
  const bool in = model.loggedIn;
  if (in) {
    menu.push_back(d::item("head", status_header(model), false));
    menu.push_back(d::separator());
  }
  menu.push_back(d::item("show", "显示主窗口"));
  if (in) {
    menu.push_back(d::unread_menu(model));
    menu.push_back(d::separator());
    menu.push_back(d::status_menu(model));
    menu.push_back(d::mute_menu(prefs, now_ms));
  }
  menu.push_back(d::separator());
  menu.push_back(d::check("autostart", "开机自动启动", autostart_on));
  menu.push_back(d::check("closetray", "关闭窗口时最小化到托盘", prefs.closeToTray));
  if (in) menu.push_back(d::item("settings", "通知与托盘设置…"));
  menu.push_back(d::item("about", "关于 TILVARON"));
  menu.push_back(d::separator());
  shell::TrayMenuItem quit = d::item("quit", "退出 TILVARON");
  quit.accelerator = kQuitAccelerator;
  menu.push_back(std::move(quit));
  return menu;
}

}  // namespace app::tray
