#include "shell/link_handler.hpp"

#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/stored_file.hpp"
#include "shell/autostart.hpp"

namespace shell {

std::filesystem::path default_applications_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share" / "applications";
}

std::string link_handler_entry_text(const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=TILVARON\n";
  text += "Exec=" + desktop_exec_quote(executable.string()) + " %u\n";
  text += "Terminal=false\nNoDisplay=true\n";
  text += std::string("MimeType=x-scheme-handler/") + kLinkScheme + ";\n";
  return text;
}

base::Status install_link_handler(const std::filesystem::path& dir, const std::filesystem::path& executable,
                                  const Launcher& launcher) {
  const std::filesystem::path entry = dir / kLinkEntryName;
  const std::string text = link_handler_entry_text(executable);
  // What stands there is read only when it is a regular file, and no further than our own entry:
  // anything else (a FIFO, a device, a longer file) is replaced by the entry below.
  if (auto current = base::read_stored_file_head(entry, text.size() + 1);
      current && *current && (*current)->bytes == text)
    return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  if (auto written = base::write_atomic(entry, base::as_bytes(text), std::filesystem::perms(0644)); !written)
    return written;
  return launcher({"xdg-mime", "default", kLinkEntryName, std::string("x-scheme-handler/") + kLinkScheme});
}

}  // namespace shell
