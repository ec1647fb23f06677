// The window's whole command registration, as the start-up makes it: every row of the command
// table reaches a body, and no registration fails. A row whose body was never registered would
// otherwise answer the page "not found" only when someone clicks it.
#include "app/runtime/window_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../vault/memory_credential_store.hpp"
#include "app/ipc/command_table.hpp"
#include "app/state/app_state.hpp"
#include "app/tray/tray_bindings.hpp"
#include "app/updater/update_basics.hpp"
#include "host_rig.hpp"
#include "shell/file_dialog.hpp"
#include "shell/opener.hpp"

namespace {

// Rows whose bodies are not built yet; the list shrinks as they land.
const std::set<std::string> kRowsWithoutBodies = {};

class WindowTestDialogs final : public shell::FileDialogs {
 public:
  void choose(const shell::FileDialogRequest&, shell::FileDialogDone done) override { done(std::nullopt); }
};

class WindowTestOpener final : public shell::LinkOpener {
 public:
  base::Status open_link(std::string_view) override { return {}; }
};

class WindowCommands : public host_test::HostRig {
 protected:
  app::state::AppState state;
  vault_testing::MemoryCredentialStore credentials;
  WindowTestDialogs dialogs;
  WindowTestOpener opener;
  app::tray::TrayStateSlot tray;
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
};

TEST_F(WindowCommands, EveryRowOfTheTableHasABodyAndNoRegistrationFails) {
  const auto data_dir = [this]() -> base::Result<std::filesystem::path> { return app_dir(); };
  const app::ipc::CommandServices services{state, credentials, data_dir, nullptr};
  const auto failures = app::runtime::register_window_commands(
      dispatcher, {services,
                   {opener, dialogs, "1"},
                   runtime.blocking_executor(),
                   tray,
                   {[] { return std::optional<app::ipc::QuitTarget>{}; }},
                   std::make_shared<app::updater::UpdaterApp>(),
                   {*host, data_dir, nullptr}});
  for (const base::Error& failure : failures) ADD_FAILURE() << failure.message;

  std::set<std::string> without;
  for (const auto& row : app::ipc::command_table()) {
    if (!dispatcher.has_body(row.name)) without.insert(std::string(row.name));
  }
  EXPECT_EQ(without, kRowsWithoutBodies);
}

}  // namespace
