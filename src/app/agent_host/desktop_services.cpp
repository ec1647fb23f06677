#include "app/agent_host/desktop_services.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/file_dialog_wait.hpp"
#include "shell/file_dialog.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/themed_icon.hpp"

namespace app::agent_host {

namespace desktop_services_detail {

namespace aa = agent::app;

shell::FileDialogRequest shell_request(const aa::DialogRequest& request) {
  shell::FileDialogRequest out;
  out.mode = request.pick == aa::DialogRequest::Pick::Folder ? shell::FileDialogRequest::Mode::SelectFolder
                                                             : shell::FileDialogRequest::Mode::OpenFile;
  out.title = request.title;
  for (const auto& filter : request.filters)
    out.filters.push_back(shell::FileFilter{filter.label, shell::extension_patterns(filter.extensions)});
  return out;
}

class ShellDialogHost final : public aa::FileDialogHost {
 public:
  explicit ShellDialogHost(shell::FileDialogs& dialogs) : dialogs_(dialogs) {}

  boost::asio::awaitable<base::Result<aa::DialogChoice>> pick(aa::DialogRequest request) override {
    shell::FileDialogs* dialogs = &dialogs_;
    const shell::FileDialogRequest shown = shell_request(request);
    if (request.pick == aa::DialogRequest::Pick::Files) {
      using Chosen = std::optional<std::vector<std::filesystem::path>>;
      // Named before the wait: g++ 12 cannot keep a lambda temporary across co_await.
      ipc::ShowDialog<Chosen> show = [dialogs, shown](auto done) {
        dialogs->choose_many(shown, std::move(done));
      };
      auto chosen = co_await ipc::wait_for_dialog_answer<Chosen>(std::move(show), std::string());
      if (!chosen) co_return std::unexpected(std::move(chosen.error()));
      co_return std::move(*chosen);
    }
    using Chosen = std::optional<std::filesystem::path>;
    ipc::ShowDialog<Chosen> show = [dialogs, shown](auto done) { dialogs->choose(shown, std::move(done)); };
    auto chosen = co_await ipc::wait_for_dialog_answer<Chosen>(std::move(show), std::string());
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen) co_return aa::DialogChoice();
    co_return aa::DialogChoice(std::vector<std::filesystem::path>{std::move(**chosen)});
  }

 private:
  shell::FileDialogs& dialogs_;
};

class DesktopFileBrowser final : public aa::WorkspaceBrowser {
 public:
  explicit DesktopFileBrowser(std::chrono::steady_clock::duration hand_over)
      : launcher_(shell::folder_opener_launcher(hand_over)) {}
  base::Status open_folder(const std::filesystem::path& folder) override {
    return shell::open_folder(folder, launcher_);
  }
  base::Status show_item(const std::filesystem::path& file) override {
    return shell::show_item_in_folder(file, launcher_);
  }

 private:
  shell::Launcher launcher_;
};

}  // namespace desktop_services_detail

std::shared_ptr<agent::app::FileDialogHost> shell_dialog_host(shell::FileDialogs& dialogs) {
  return std::make_shared<desktop_services_detail::ShellDialogHost>(dialogs);
}

std::shared_ptr<agent::app::WorkspaceBrowser> desktop_file_browser(
    std::chrono::steady_clock::duration hand_over) {
  return std::make_shared<desktop_services_detail::DesktopFileBrowser>(hand_over);
}

agent::app::AgentDesktop shell_agent_desktop(shell::FileDialogs& dialogs) {
  agent::app::AgentDesktop desktop;
  desktop.dialogs = shell_dialog_host(dialogs);
  desktop.browser = desktop_file_browser();
  desktop.open_with.launch = [](std::vector<std::string> argv) {
    return shell::launch_detached(std::move(argv));
  };
  desktop.open_with.browser = desktop.browser;
  desktop.open_with.render_icon = [](const std::string& icon) {
    return shell::call([icon] { return shell::themed_icon_png(icon); });
  };
  desktop.icons = std::make_shared<agent::app::OpenAppIconCache>();
  return desktop;
}

}  // namespace app::agent_host
