#include "app/agent_host/attachment_picker.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "app/agent_host/desktop_services.hpp"

namespace app::agent_host {

namespace attachment_picker_detail {

namespace aa = agent::app;

boost::asio::awaitable<ipc::CommandResult> pick_attachment_files(std::shared_ptr<aa::FileDialogHost> host,
                                                                 boost::asio::any_io_executor blocking) {
  auto picked = co_await aa::pick_attachment_files_dialog(*host, std::move(blocking));
  if (!picked) co_return base::fail(kAttachmentPickFailedText + picked.error().message);
  if (!*picked) co_return base::Json(nullptr);
  base::Json files = base::Json::array();
  for (auto& file : **picked) {
    base::Json row = base::Json::object();
    row["path"] = std::move(file.path);
    row["name"] = std::move(file.name);
    row["size"] = file.size;
    files.push_back(std::move(row));
  }
  co_return files;
}

}  // namespace attachment_picker_detail

base::Status register_attachment_picker(ipc::Dispatcher& dispatcher, shell::FileDialogs& dialogs,
                                        boost::asio::any_io_executor blocking) {
  return dispatcher.register_async("pick_attachment_files",
                                   [host = shell_dialog_host(dialogs), blocking](ipc::CommandArgs) {
                                     return attachment_picker_detail::pick_attachment_files(host, blocking);
                                   });
}

}  // namespace app::agent_host
