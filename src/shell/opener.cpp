#include "shell/opener.hpp"

#include <gio/gio.h>

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"

namespace shell {
namespace opener_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::opener"};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// FileManager1.ShowItems for one file over a connection of its own (no shared bus object, so the
// bus in force is the one the environment names at the time of the call).
base::Status call_show_items(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  auto failure = [&error](const char* fallback) {
    std::string why = error ? error->message : fallback;
    if (error) g_error_free(error);
    return base::fail(why, base::ErrorKind::Io);
  };
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) return failure("no file URI");
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_free(uri);
    return failure("no session bus");
  }
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_free(uri);
    return failure("no session bus");
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, &error);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return failure("the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

}  // namespace opener_detail

bool is_openable_link(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!opener_detail::ascii_iequals(scheme, "http") && !opener_detail::ascii_iequals(scheme, "https")) {
    return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host[0] != ':';
}

base::Result<OpenerEnd> run_opener(std::vector<std::string> argv,
                                   std::chrono::steady_clock::duration hand_over) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.lifetime = base::ChildLifetime::Detached;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return base::fail(child.error());
  auto ended = child->wait_for(hand_over);
  if (ended && *ended) return (*ended)->success() ? OpenerEnd::Opened : OpenerEnd::Refused;
  // Still running (or not observable): reaped whenever it ends.
  std::thread([child = std::move(*child)]() mutable {
    auto status = child.wait();
    if (status && !status->success()) {
      opener_detail::kLog.warn("opener ended with an error", {{"status", base::exit_status_text(*status)}});
    }
  }).detach();
  return OpenerEnd::HandedOver;
}

base::Status launch_detached(std::vector<std::string> argv) {
  auto started = run_opener(std::move(argv), std::chrono::steady_clock::duration::zero());
  if (!started) return base::fail(started.error());
  return {};
}

base::Status launch_link_opener(std::vector<std::string> argv) {
  auto end = run_opener(std::move(argv));
  if (!end) return base::fail(end.error());
  if (*end == OpenerEnd::Refused) return base::fail(kLinkNotOpenedText);
  return {};
}

base::Status open_folder(const std::filesystem::path& folder, const Launcher& launcher) {
  // Absolute, so the argument can never read as an option of the opener.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  return launcher({kSystemOpener, (ec ? folder : absolute).string()});
}

base::Status show_item_in_folder(const std::filesystem::path& file, const Launcher& launcher,
                                 std::chrono::milliseconds timeout) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  auto shown = opener_detail::call_show_items(absolute, timeout);
  if (shown) return {};
  opener_detail::kLog.info("no file manager showed the item; opening its folder",
                           {{"reason", shown.error().text()}});
  return open_folder(absolute.parent_path(), launcher);
}

XdgLinkOpener::XdgLinkOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

base::Status XdgLinkOpener::open_link(std::string_view url) {
  if (!is_openable_link(url)) {
    return base::fail("only http and https links can be opened", base::ErrorKind::InvalidInput);
  }
  return launcher_({kSystemOpener, std::string(url)});
}

}  // namespace shell
