// The four open dialogs of the agent application: attachment files, an expert package, a plug-in
// package and a workspace folder, each with its title and filters. They are shown through one small
// interface that the agent host fills with the shell's native dialogs (on the main thread, awaited
// by the caller); tests give it a scripted stand-in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/attachments/attachment_picks.hpp"
#include "base/async.hpp"
#include "base/result.hpp"

namespace agent::app {

struct DialogFilter {
  std::string label;
  std::vector<std::string> extensions;  // without dots; "*" admits every file

  bool operator==(const DialogFilter&) const = default;
};

struct DialogRequest {
  enum class Pick : std::uint8_t { Files, File, Folder };
  Pick pick = Pick::File;
  std::string title;
  std::vector<DialogFilter> filters;  // offered in order, the first preselected

  bool operator==(const DialogRequest&) const = default;
};

// The chosen paths in the dialog's order (one for File and Folder), or nothing when cancelled.
using DialogChoice = std::optional<std::vector<std::filesystem::path>>;

class FileDialogHost {
 public:
  virtual ~FileDialogHost() = default;
  // Shows the dialog and answers once it closes; an error when it could not be shown.
  virtual boost::asio::awaitable<base::Result<DialogChoice>> pick(DialogRequest request) = 0;
};

DialogRequest attachment_files_dialog();
DialogRequest expert_package_dialog();
DialogRequest plugin_package_dialog();
DialogRequest workspace_folder_dialog();

// Nothing when cancelled; otherwise the picked files (possibly none, see picked_file_infos). The
// file checks run on `pool`.
boost::asio::awaitable<base::Result<std::optional<std::vector<PickedFile>>>> pick_attachment_files_dialog(
    FileDialogHost& host, base::Executor pool);
// The chosen path as text, or nothing when cancelled; the path is not tested.
boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_expert_package_dialog(
    FileDialogHost& host);
boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_plugin_package_dialog(
    FileDialogHost& host);
boost::asio::awaitable<base::Result<std::optional<std::string>>> pick_workspace_folder_dialog(
    FileDialogHost& host);

}  // namespace agent::app
