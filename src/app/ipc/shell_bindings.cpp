#include "app/ipc/shell_bindings.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "shell/file_dialog.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"

namespace app::ipc {
namespace shell_bindings_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::update_common"};

bool is_blank_or_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c <= 0x20 || c == 0x7F) return true;
  // U+0080 to U+009F: C2 80 to C2 9F.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// The path's bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t need = b0 < 0x80                    ? 1
                       : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                       : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                       : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                    : 0;
    bool ok = need != 0 && i + need <= bytes.size();
    for (std::size_t k = 1; ok && k < need; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && need >= 3) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      if (b0 == 0xE0 && b1 < 0xA0) ok = false;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) ok = false;  // surrogate
      if (b0 == 0xF0 && b1 < 0x90) ok = false;   // overlong
      if (b0 == 0xF4 && b1 >= 0x90) ok = false;  // beyond U+10FFFF
    }
    if (ok) {
      out.append(bytes.substr(i, need));
      i += need;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

using PickDone = void(std::optional<std::filesystem::path>);

// Shows the dialog on the main thread and completes the waiting coroutine on its own executor.
struct PickInitiation {
  shell::FileDialogs* dialogs;
  shell::FileDialogRequest request;

  template <class Handler>
  void operator()(Handler handler) const {
    auto waiting = std::make_shared<Handler>(std::move(handler));
    shell::post([dialogs = dialogs, request = request, waiting] {
      dialogs->choose(request, [waiting](std::optional<std::filesystem::path> chosen) {
        auto executor = asio::get_associated_executor(*waiting);
        asio::post(executor, [waiting, chosen = std::move(chosen)]() mutable {
          std::move (*waiting)(std::move(chosen));
        });
      });
    });
  }
};

asio::awaitable<CommandResult> pick_expert_package(shell::FileDialogs* dialogs) {
  shell::FileDialogRequest request;
  request.mode = shell::FileDialogRequest::Mode::OpenFile;
  request.title = "选择专家包";
  request.filters = {shell::FileFilter{"专家包", {"*.zip"}}};
  const PickInitiation initiation{dialogs, std::move(request)};
  std::optional<std::filesystem::path> chosen =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, PickDone>(initiation, asio::use_awaitable);
  if (!chosen) co_return base::Json(nullptr);
  co_return base::Json(lossy_utf8(chosen->native()));
}

}  // namespace shell_bindings_detail

base::Result<std::string> https_link_for_browser(std::string_view url) {
  namespace d = shell_bindings_detail;
  const std::string_view link = d::trim_blanks(url);
  if (!link.starts_with("https://")) return base::fail(kLinkRefusedText, base::ErrorKind::InvalidInput);
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (d::is_blank_or_control_at(link, i))
      return base::fail(kLinkRefusedText, base::ErrorKind::InvalidInput);
  }
  return std::string(link);
}

base::Status register_shell_commands(Dispatcher& dispatcher, const ShellServices& services) {
  namespace d = shell_bindings_detail;
  shell::LinkOpener* opener = &services.opener;
  shell::FileDialogs* dialogs = &services.dialogs;

  auto done = dispatcher.register_sync("platform", [](const CommandArgs&) -> CommandResult {
    d::kLog.debug("frontend probe: platform");
    return base::Json(kPlatformName);
  });
  if (!done) return done;
  done = dispatcher.register_sync(
      "get_app_version",
      [version = services.app_version](const CommandArgs&) -> CommandResult { return base::Json(version); });
  if (!done) return done;
  done = dispatcher.register_sync("open_https", [opener](const CommandArgs& args) -> CommandResult {
    auto link = https_link_for_browser(args.text("url"));
    if (!link) return std::unexpected(link.error());
    if (auto opened = opener->open_link(*link); !opened) {
      if (opened.error().kind == base::ErrorKind::InvalidInput)
        return base::fail(kLinkRefusedText, base::ErrorKind::InvalidInput);
      return std::unexpected(opened.error());
    }
    return base::Json(nullptr);
  });
  if (!done) return done;
  done = dispatcher.register_sync("open_external", [opener](const CommandArgs& args) -> CommandResult {
    const std::string url = args.text("url");
    std::string lowered = url.substr(0, 8);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://"))
      return base::fail(kExternalLinkRefusedText + url, base::ErrorKind::InvalidInput);
    if (auto opened = opener->open_link(url); !opened)
      return base::fail(kExternalLinkFailedText + opened.error().message, opened.error().kind);
    return base::Json(nullptr);
  });
  if (!done) return done;
  return dispatcher.register_async("pick_expert_package",
                                   [dialogs](CommandArgs) { return d::pick_expert_package(dialogs); });
}

}  // namespace app::ipc
