#include "app/ipc/app_bindings.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/command_args.hpp"
#include "app/ipc/file_dialog_wait.hpp"
#include "base/lossy_utf8.hpp"
#include "shell/file_dialog.hpp"

namespace app::ipc {
namespace app_bindings_detail {

namespace asio = boost::asio;

using Chosen = std::optional<std::vector<std::filesystem::path>>;
shell::FileDialogRequest attachment_request() {
  shell::FileDialogRequest request;
  request.mode = shell::FileDialogRequest::Mode::OpenFile;
  request.title = "选择附件";
  request.filters = {
      shell::FileFilter{"常用文件",
                        shell::extension_patterns({"png",  "jpg",  "jpeg", "webp", "gif",  "pdf", "docx",
                                                   "pptx", "xlsx", "doc",  "ppt",  "xls",  "txt", "md",
                                                   "csv",  "json", "log",  "xml",  "yaml", "yml", "zip"})},
      shell::FileFilter{"全部文件", shell::extension_patterns({"*"})},
  };
  return request;
}

asio::awaitable<CommandResult> pick_attachment_files(shell::FileDialogs* dialogs) {
  // Named before the wait: g++ 12 cannot keep a lambda temporary across co_await.
  ShowDialog<Chosen> show = [dialogs, request = attachment_request()](auto done) {
    dialogs->choose_many(request, std::move(done));
  };
  auto chosen = co_await wait_for_dialog_answer<Chosen>(std::move(show), kAttachmentPickFailedText);
  if (!chosen) co_return base::fail(std::move(chosen.error()));
  if (!*chosen) co_return base::Json(nullptr);
  base::Json paths = base::Json::array();
  // A name that is not valid UTF-8 is answered with replacement characters.
  for (const auto& path : **chosen) paths.push_back(base::lossy_utf8(base::as_bytes(path.native())));
  co_return paths;
}

CommandResult app_quit(const QuitTargetLookup& lookup, const CommandArgs& args) {
  std::optional<QuitTarget> target = lookup ? lookup() : std::nullopt;
  if (!target || target->quitting == nullptr) return base::fail(state_not_managed_text(args.command()));
  // Set before the exit, so that a close event delivered while the process ends is not turned
  // into hiding to the tray.
  target->quitting->exchange(true);
  if (target->exit) target->exit(0);
  return base::Json(nullptr);
}

}  // namespace app_bindings_detail

base::Status register_app_commands(Dispatcher& dispatcher, const AppCommandServices& services) {
  namespace d = app_bindings_detail;
  shell::FileDialogs* dialogs = &services.dialogs;
  auto done = dispatcher.register_sync("app_quit", [lookup = services.quit_target](const CommandArgs& args) {
    return d::app_quit(lookup, args);
  });
  if (!done) return done;
  return dispatcher.register_async("pick_attachment_files",
                                   [dialogs](CommandArgs) { return d::pick_attachment_files(dialogs); });
}

}  // namespace app::ipc
