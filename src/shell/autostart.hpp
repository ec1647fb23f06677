// Start at log-in through an XDG autostart entry that launches the program with
// "--hidden".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

inline constexpr const char* kHiddenArg = "--hidden";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Result<bool> is_enabled() = 0;
  virtual base::Status enable() = 0;
  virtual base::Status disable() = 0;
};

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart when unset or not absolute).
std::filesystem::path default_autostart_dir();

class XdgAutostart final : public Autostart {
 public:
  // The entry is `dir`/quorvel-app.desktop and starts `executable` with "--hidden".
  XdgAutostart(std::filesystem::path dir, std::filesystem::path executable);
  base::Result<bool> is_enabled() override;
  base::Status enable() override;   // written atomically; creates `dir`
  base::Status disable() override;  // an absent entry is no error
  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

// The desktop entry text; exposed for tests.
std::string autostart_entry_text(const std::filesystem::path& executable);
// One argument quoted for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace shell
