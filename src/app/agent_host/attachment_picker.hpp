// The window's attachment picker, pick_attachment_files: the agent's attachment dialog ("选择附件",
// several files) shown through the shell's native dialogs, answering one {"path","name","size"} per
// picked file (folders, links and paths that cannot be read left out), an empty array when none is
// left, or null when the dialog was cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app/ipc/dispatcher.hpp"
#include "base/result.hpp"

namespace shell {
class FileDialogs;
}

namespace app::agent_host {

inline constexpr const char* kAttachmentPickFailedText = "附件选择任务失败：";

// `dialogs` outlives the dispatcher; the picked files are looked at on `blocking`.
base::Status register_attachment_picker(ipc::Dispatcher& dispatcher, shell::FileDialogs& dialogs,
                                        boost::asio::any_io_executor blocking);

}  // namespace app::agent_host
