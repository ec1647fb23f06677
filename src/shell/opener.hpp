// Handing links and files to the desktop's default applications: xdg-open with the target as one
// argument, never through a shell. Links only when they are http or https; which files may be
// opened is the caller's decision.
//
// The opener may run the chosen application in its own foreground (a player, a viewer), so it is
// started outside this application's life and process group, and waited for only until it has
// handed over: an end within a few seconds tells whether it opened the target, one still running
// then counts as opened and is reaped on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {
struct ExitStatus;
}

namespace shell {

// True for an absolute http or https URL with a host and no control characters or
// spaces (an argument beginning with "-" is thus impossible).
bool is_openable_link(std::string_view url);

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual base::Status open_link(std::string_view url) = 0;
};

// The desktop's opener of files and links.
inline constexpr const char* kSystemOpener = "xdg-open";
// How long an opener is waited for before it counts as handed over.
inline constexpr std::chrono::seconds kOpenerHandOver{3};

// How an opener went.
enum class OpenerEnd {
  Opened,      // ended with exit code 0
  Refused,     // ended with another code or by a signal
  HandedOver,  // still running at the deadline
};

// Starts `argv` on the calling thread, outside this application's life, and waits up to
// `hand_over` for it (blocking). The system's error text when it cannot be started.
base::Result<OpenerEnd> run_opener(std::vector<std::string> argv,
                                   std::chrono::steady_clock::duration hand_over = kOpenerHandOver);

// Starts a program with `argv`; answers once it has handed over.
using Launcher = std::function<base::Status(std::vector<std::string> argv)>;

// run_opener without waiting: started, or the system's error text.
base::Status launch_detached(std::vector<std::string> argv);

// Why the file manager did not open, in the user's words: what xdg-open's exit status means
// (code 2: the folder is missing, 3: no file manager or other tool it needs, 4: the file manager
// failed), with the status after it.
std::string folder_opener_refusal_text(const base::ExitStatus& status);

// The launcher of open_folder: runs the opener and waits up to kOpenerHandOver for it (blocking, so
// never on the main thread or the runtime). An opener that ends with an error is a failure in the
// user's words (folder_opener_refusal_text), and so is one that cannot be started; one still
// running at the deadline has handed over and counts as opened.
base::Status launch_folder_opener(std::vector<std::string> argv);
// The same launcher waiting up to `hand_over`.
Launcher folder_opener_launcher(std::chrono::steady_clock::duration hand_over);

// The link launcher of XdgLinkOpener: run_opener, with "系统没有打开这个链接" when the opener
// reports that it failed.
inline constexpr const char* kLinkNotOpenedText = "系统没有打开这个链接";
base::Status launch_link_opener(std::vector<std::string> argv);

// Opens a folder in the desktop's file manager: xdg-open with the absolute folder as its one
// argument, started by `launcher`; by default waited for until it has handed over, so that a
// failure of the opener is answered as one. Blocks the calling thread.
base::Status open_folder(const std::filesystem::path& folder,
                         const Launcher& launcher = launch_folder_opener);

// How long the file manager may take to answer a request to show an item (it may be started for it).
inline constexpr std::chrono::seconds kShowItemsTimeout{10};

// Shows `file` selected in its folder: org.freedesktop.FileManager1.ShowItems on the session bus with
// the file's URI. When no file manager answers there (no bus, no such service, a refusal or no
// answer in time), the parent folder is opened through open_folder instead. Blocks the calling
// thread for the call; never call it on the main thread or the runtime.
base::Status show_item_in_folder(const std::filesystem::path& file,
                                 const Launcher& launcher = launch_folder_opener,
                                 std::chrono::milliseconds timeout = kShowItemsTimeout);

class XdgLinkOpener final : public LinkOpener {
 public:
  explicit XdgLinkOpener(Launcher launcher = launch_link_opener);
  // An ErrorKind::InvalidInput error for a link that is not http or https.
  base::Status open_link(std::string_view url) override;

 private:
  Launcher launcher_;
};

}  // namespace shell
