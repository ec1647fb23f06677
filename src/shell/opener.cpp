#include "shell/opener.hpp"

#include <gio/gio.h>

#include <optional>
#include <thread>

#include "base/background.hpp"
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

// Starts argv outside this application's life and waits up to `hand_over`: its exit status
// when it ended by then, nothing when it has handed over (it is then reaped on a thread of its
// own whenever it ends).
base::Result<std::optional<base::ExitStatus>> run_until_hand_over(
    std::vector<std::string> argv, std::chrono::steady_clock::duration hand_over) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.lifetime = base::ChildLifetime::Detached;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return base::fail(child.error());
  auto ended = child->wait_for(hand_over);
  if (ended && *ended) return **ended;
  // Still running (or not observable): reaped whenever it ends.
  base::start_thread("opener reaper", [child = std::move(*child)]() mutable {
    auto status = child.wait();
    if (status && !status->success()) {
      kLog.warn("opener ended with an error", {{"status", base::exit_status_text(*status)}});
    }
  }).detach();
  return std::optional<base::ExitStatus>();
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
  auto ended = opener_detail::run_until_hand_over(std::move(argv), hand_over);
  if (!ended) return base::fail(std::move(ended.error()));
  if (!*ended) return OpenerEnd::HandedOver;
  return (*ended)->success() ? OpenerEnd::Opened : OpenerEnd::Refused;
}

std::string folder_opener_refusal_text(const base::ExitStatus& status) {
  if (!status.exited()) return "打开文件夹的程序意外中止（信号 " + std::to_string(status.signal) + "）";
  std::string why;
  switch (status.code) {
    case 2:
      why = "文件夹不存在";
      break;
    case 3:
      why = "系统里没有可用的文件管理器";
      break;
    case 4:
      why = "文件管理器没能打开它";
      break;
    default:
      why = "打开文件夹的程序出错";
      break;
  }
  return why + "（" + kSystemOpener + " 退出码 " + std::to_string(status.code) + "）";
}

Launcher folder_opener_launcher(std::chrono::steady_clock::duration hand_over) {
  return [hand_over](std::vector<std::string> argv) -> base::Status {
    const std::string program = argv.empty() ? std::string() : argv.front();
    auto ended = opener_detail::run_until_hand_over(std::move(argv), hand_over);
    if (!ended) {
      if (ended.error().kind == base::ErrorKind::NotFound)
        return base::fail("系统里找不到 " + program + "，无法打开文件夹", base::ErrorKind::NotFound);
      return base::fail(program + " 无法启动：" + ended.error().text(), ended.error().kind);
    }
    if (*ended && !(*ended)->success()) return base::fail(folder_opener_refusal_text(**ended));
    return {};
  };
}

base::Status launch_folder_opener(std::vector<std::string> argv) {
  return folder_opener_launcher(kOpenerHandOver)(std::move(argv));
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
