#include "shell/hotkey_accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace shell {
namespace hotkey_accelerator_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct ModifierName {
  std::string_view name;  // lower case
  unsigned bit;
};

constexpr ModifierName kModifiers[] = {
    {"commandorcontrol", kHotkeyControl},
    {"cmdorctrl", kHotkeyControl},
    {"control", kHotkeyControl},
    {"ctrl", kHotkeyControl},
    {"alt", kHotkeyAlt},
    {"option", kHotkeyAlt},
    {"shift", kHotkeyShift},
    {"super", kHotkeySuper},
    {"meta", kHotkeySuper},
    {"command", kHotkeySuper},
    {"cmd", kHotkeySuper},
};

struct KeyName {
  std::string_view name;  // lower case, as accepted
  std::string_view canonical;
};

constexpr KeyName kNamedKeys[] = {
    {"space", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},
    {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},
    {"minus", "Minus"},
    {"equal", "Equal"},
    {"comma", "Comma"},
    {"period", "Period"},
    {"slash", "Slash"},
    {"backslash", "Backslash"},
    {"semicolon", "Semicolon"},
    {"quote", "Quote"},
    {"backquote", "Backquote"},
    {"bracketleft", "BracketLeft"},
    {"bracketright", "BracketRight"},
};

// The canonical key name, or empty when `token` names no key.
std::string key_of(std::string_view token) {
  const std::string l = lower(token);
  if (l.size() == 1 && std::isalpha(static_cast<unsigned char>(l[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
  if (l.size() == 1 && std::isdigit(static_cast<unsigned char>(l[0]))) return l;
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    const int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24 && l[1] != '0') return "F" + std::to_string(n);
    return {};
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == l) return std::string(k.canonical);
  }
  return {};
}

}  // namespace hotkey_accelerator_detail

base::Result<Hotkey> parse_accelerator(std::string_view text) {
  namespace d = hotkey_accelerator_detail;
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    tokens.push_back(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token.empty())
      return base::fail("组合键「" + std::string(text) + "」里有空的部分", base::ErrorKind::InvalidInput);
    const bool last = i + 1 == tokens.size();
    if (!last) {
      const std::string l = d::lower(token);
      auto it = std::ranges::find_if(d::kModifiers, [&](const d::ModifierName& m) { return m.name == l; });
      if (it == std::end(d::kModifiers))
        return base::fail("不认识的修饰键「" + std::string(token) + "」", base::ErrorKind::InvalidInput);
      out.modifiers |= it->bit;
      continue;
    }
    out.key = d::key_of(token);
    if (out.key.empty())
      return base::fail("不认识的按键「" + std::string(token) + "」", base::ErrorKind::InvalidInput);
  }
  return out;
}

}  // namespace shell
