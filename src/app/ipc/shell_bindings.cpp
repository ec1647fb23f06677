/*
 * Answers the page's questions about its host and carries out its requests to open links or choose
 * paths. The probes and link commands are synchronous and answer straight away, while the three
 * pickers are coroutines that wait for a native dialog. Each picker only describes its dialog and
 * shares one routine that waits and turns the choice into text, null or an error. The opener and
 * the dialogs are kept as raw pointers, so both must outlive the registered commands.
 */
#include "app/ipc/shell_bindings.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/ipc/file_dialog_wait.hpp"
#include "app/registry/registry_settings.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "shell/file_dialog.hpp"
#include "shell/opener.hpp"

namespace app::ipc {
namespace shell_bindings_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::update_common"};

// Works on UTF-8 bytes, and the cast matters: as a signed char, any byte from 0x80 up would be
// negative and pass for a control. Only a C2 lead byte needs a look at its successor: C2 85
// (U+0085) is caught, whereas C2 A0 (U+00A0) and C3 A9 (é) are not.
bool is_blank_or_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c <= 0x20 || c == 0x7F) return true;
  // U+0080 to U+009F: C2 80 to C2 9F.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// The result is a view into the caller's text and lives no longer than it. For " ab " begin is 1
// and the last kept index is 2, giving length 2. Text made only of blanks gives an empty view, and
// the early return keeps npos out of substr.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// One path from a native dialog: its text (replacement characters for what is not UTF-8), null when
// the user cancelled, or `failure_prefix` and the dialog task's failure.
asio::awaitable<CommandResult> pick_one_path(shell::FileDialogs* dialogs, shell::FileDialogRequest request,
                                             std::string failure_prefix) {
  using Chosen = std::optional<std::filesystem::path>;
  // Named before the wait: g++ 12 cannot keep a lambda temporary across co_await.
  ShowDialog<Chosen> show = [dialogs, request = std::move(request)](auto done) {
    dialogs->choose(request, std::move(done));
  };
  // Two layers come back: the outer result fails when the dialog task fails, and the optional
  // inside is empty when the user cancelled. The outer one must be tested first, since the inner
  // one exists only on success.
  auto chosen = co_await wait_for_dialog_answer<Chosen>(std::move(show), std::move(failure_prefix));
  if (!chosen) co_return base::fail(std::move(chosen.error()));
  if (!*chosen) co_return base::Json(nullptr);
  co_return base::Json(base::lossy_utf8(base::as_bytes((*chosen)->native())));
}

// Not a coroutine itself: the request is built at once and moved into the frame of pick_one_path,
// so no local of this function is needed once it returns. The same holds for the other two
// pickers.
asio::awaitable<CommandResult> pick_expert_package(shell::FileDialogs* dialogs) {
  shell::FileDialogRequest request;
  request.mode = shell::FileDialogRequest::Mode::OpenFile;
  request.title = "选择专家包";
  request.filters = {shell::FileFilter{"专家包", {"*.zip"}}};
  return pick_one_path(dialogs, std::move(request), kExpertPackagePickFailedText);
}

asio::awaitable<CommandResult> pick_plugin_package(shell::FileDialogs* dialogs) {
  shell::FileDialogRequest request;
  request.mode = shell::FileDialogRequest::Mode::OpenFile;
  request.title = "选择插件包";
  request.filters = {shell::FileFilter{"插件包", {"*.zip"}}};
  return pick_one_path(dialogs, std::move(request), kPluginPackagePickFailedText);
}

// The workbench's folder for a new local workspace: no starting folder, no owner window.
asio::awaitable<CommandResult> pick_local_directory(shell::FileDialogs* dialogs) {
  shell::FileDialogRequest request;
  request.mode = shell::FileDialogRequest::Mode::SelectFolder;
  request.title = kLocalDirectoryPickTitle;
  return pick_one_path(dialogs, std::move(request), kLocalDirectoryPickFailedText);
}

}  // namespace shell_bindings_detail

base::Result<std::string> https_link_for_browser(std::string_view url) {
  namespace d = shell_bindings_detail;
  const std::string_view link = d::trim_blanks(url);
  bool accepted = link.starts_with("https://");
  for (const std::string& prefix : registry::news_link_prefixes())
    accepted = accepted || link.starts_with(prefix);
  if (!accepted) return base::fail(kLinkRefusedText, base::ErrorKind::InvalidInput);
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
  // Each registration is checked before the next, so the first failure ends the function with the
  // earlier commands still registered.
  if (!done) return done;
  done = dispatcher.register_sync("open_https", [opener](const CommandArgs& args) -> CommandResult {
    auto link = https_link_for_browser(args.text("url"));
    if (!link) return std::unexpected(link.error());
    // The opener may refuse a link that passed the check above. Its InvalidInput gets the same
    // text as our own refusal, so the page sees one message for both; other failures keep their
    // own text and kind.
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
  done = dispatcher.register_async("pick_expert_package",
                                   [dialogs](CommandArgs) { return d::pick_expert_package(dialogs); });
  if (!done) return done;
  done = dispatcher.register_async("pick_plugin_package",
                                   [dialogs](CommandArgs) { return d::pick_plugin_package(dialogs); });
  if (!done) return done;
  return dispatcher.register_async("pick_local_directory",
                                   [dialogs](CommandArgs) { return d::pick_local_directory(dialogs); });
}

}  // namespace app::ipc
