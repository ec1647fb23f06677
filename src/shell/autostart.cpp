#include "shell/autostart.hpp"

#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"

namespace shell {

std::filesystem::path default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

std::string desktop_exec_quote(std::string_view arg) {
  // Exec quoting: reserved characters need double quotes, inside which " ` $ \ are
  // escaped with a backslash; the string-value level then doubles every backslash.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`%=";
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (needs_quotes) exec = '"' + exec + '"';
  std::string out;
  for (char c : exec) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=TILVARON\n";
  text += "Exec=" + desktop_exec_quote(executable.string()) + " " + kHiddenArg + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::filesystem::path executable)
    : dir_(std::move(dir)), entry_(dir_ / "quorvel-app.desktop"), executable_(std::move(executable)) {}

base::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool present = std::filesystem::is_regular_file(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(ec.message(), base::ErrorKind::Io);
  return present;
}

base::Status XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  const std::string text = autostart_entry_text(executable_);
  return base::write_atomic(entry_, base::as_bytes(text), std::filesystem::perms(0644));
}

base::Status XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  return {};
}

}  // namespace shell
