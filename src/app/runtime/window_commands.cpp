/*
 * Fills one dispatcher with the window's commands in a single pass: the registration functions of
 * the ipc, media, tray and agent_host areas are called one after another, each given the part of
 * WindowCommandServices it works with. The outcomes are gathered first and the failures among them
 * picked out afterwards, so an area that fails does not keep the later ones from being registered.
 * An empty answer means that every registration succeeded; what to do about a failure is left to
 * the caller.
 */
#include "app/runtime/window_commands.hpp"

#include "app/agent_host/attachment_picker.hpp"
#include "app/ipc/account_bindings.hpp"
#include "app/ipc/actbar_bindings.hpp"
#include "app/ipc/chat_bindings.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/ipc/roster_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/ipc/ticker_bindings.hpp"
#include "app/ipc/update_bindings.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/media/media_bindings.hpp"
#include "app/tray/tray_bindings.hpp"

namespace app::runtime {

std::vector<base::Error> register_window_commands(ipc::Dispatcher& dispatcher,
                                                  const WindowCommandServices& window) {
  const ipc::CommandServices& services = window.services;
  const auto& blocking = window.blocking;
  // The elements of a braced list are evaluated from left to right, so the registrations run as
  // written and their failures keep that order. A new area needs one more element here; the loop
  // below then picks up its outcome.
  const base::Status registered[] = {
      ipc::register_connection_commands(dispatcher, services, blocking),
      ipc::register_pairing_commands(dispatcher, services, blocking),
      ipc::register_vault_commands(dispatcher, services),
      ipc::register_store_commands(dispatcher, services),
      ipc::register_actbar_commands(dispatcher, services),
      ipc::register_shell_commands(dispatcher, window.shell),
      ipc::register_directory_commands(dispatcher, {services.state}),
      ipc::register_roster_commands(dispatcher, {services.state}),
      ipc::register_model_commands(dispatcher, {services.state}),
      ipc::register_model_share_commands(dispatcher, ipc::model_share_services(services)),
      ipc::register_social_commands(dispatcher, {services}),
      media::register_media_commands(dispatcher,
                                     {{media::live_blob_node(services.state), services.data_dir, blocking}}),
      ipc::register_proxy_commands(dispatcher, services),
      ipc::register_chat_commands(dispatcher, services),
      ipc::register_account_commands(dispatcher, services, blocking),
      ipc::register_ticker_commands(dispatcher, blocking),
      tray::register_tray_commands(dispatcher, window.tray),
      ipc::register_app_commands(dispatcher, window.app),
      agent_host::register_attachment_picker(dispatcher, window.shell.dialogs, blocking),
      ipc::register_update_commands(dispatcher, window.updater),
      agent_host::register_agent_host_commands(dispatcher, window.host),
  };
  std::vector<base::Error> failures;
  // The array is const, so the errors are copied out of it, not moved.
  for (const auto& done : registered) {
    if (!done) failures.push_back(done.error());
  }
  return failures;
}

}  // namespace app::runtime
