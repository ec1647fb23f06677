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

// A picked attachment: its path and file name as text (invalid sequences replaced by U+FFFD; the name
// empty when the path has none) and its size in bytes.
struct PickedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;

  bool operator==(const PickedFile&) const = default;
};

DialogRequest attachment_files_dialog();
DialogRequest expert_package_dialog();
DialogRequest plugin_package_dialog();
DialogRequest workspace_folder_dialog();

// The picked paths that are files once links are followed, in order; paths that cannot be read,
// directories and links are left out. Blocks on the file system.
std::vector<PickedFile> describe_picked_files(const std::vector<std::filesystem::path>& paths);

// Nothing when cancelled; otherwise the kept files (possibly none). The file checks run on `pool`.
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
