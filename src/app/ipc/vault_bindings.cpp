/*
 * Puts the vault's commands into the dispatcher from one table that pairs a name with a body and
 * with how the command behaves while the vault is opening. with_vault turns a row's body into a
 * handler that builds a fresh vault context for the call, and wait_for_opening makes the step that
 * may hold the command back first. Both keep a copy of the services, so they outlive the
 * registration call.
 */
#include "app/ipc/vault_bindings.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/llm/model_dir.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/vault_commands.hpp"

namespace app::ipc {
namespace vault_bindings_detail {

namespace cmd = vault::commands;

// A body that needs the vault's context: the data directory is resolved per call, and its
// failure is the answer.
using VaultBody = CommandResult (*)(const vault::VaultContext& ctx, const CommandArgs& args);

SyncBody with_vault(const CommandServices& services, VaultBody body) {
  return [services, body](const CommandArgs& args) -> CommandResult {
    auto dir = services.data_dir();
    if (!dir) return std::unexpected(dir.error());
    // The context is built per call and lives on this frame, so a body must not keep a reference
    // to it after returning.
    const vault::VaultContext ctx{*dir, services.state.vault_key, services.credentials};
    return body(ctx, args);
  };
}

// The vault's opening under way (the start's, perhaps waiting for the person at the keyring's
// unlock prompt): `ensure_device` is given its answer, and the log-in view's list of identities
// is read once it ended, instead of as a locked vault's.
enum class AtOpening { Unaffected, TakesItsAnswer, ReadsAfter };

WaitFirst wait_for_opening(const CommandServices& services, AtOpening at) {
  // An empty WaitFirst means there is no waiting step for this command.
  if (at == AtOpening::Unaffected) return {};
  return [services, at](GoOn go_on) {
    auto dir = services.data_dir();
    // go_on stays uncalled here; the missing directory is reported by with_vault, which looks it
    // up again.
    if (!dir) return false;
    return vault::when_opening_ends(*dir, services.state.vault_key,
                                    [at, go_on = std::move(go_on)](const base::Status& opened) {
                                      // std::nullopt carries no ready answer, so the command's
                                      // body still has to give one. The outcome of the opening is
                                      // ignored: the list is read after a failed opening too.
                                      if (at == AtOpening::ReadsAfter) return go_on(std::nullopt);
                                      if (!opened)
                                        return go_on(CommandResult(std::unexpected(opened.error())));
                                      // A successful opening is itself the answer of
                                      // ensure_device: null, or the opening's error in the branch
                                      // above.
                                      go_on(CommandResult(base::Json(nullptr)));
                                    });
  };
}

struct Binding {
  const char* name;
  VaultBody body;
  // A row that leaves this out does not wait, so a new command that depends on the opening must
  // name its case.
  AtOpening at_opening = AtOpening::Unaffected;
};

// The bodies are plain function pointers, so the lambdas cannot capture; what a body needs must
// come through the context or the arguments.
const Binding kBindings[] = {
    {"setup_master", [](const vault::VaultContext& c,
                        const CommandArgs& a) { return cmd::setup_master(c, a.text("password")); }},
    {"auth_status", [](const vault::VaultContext& c, const CommandArgs&) { return cmd::auth_status(c); }},
    {"ensure_device", [](const vault::VaultContext& c, const CommandArgs&) { return cmd::ensure_device(c); },
     AtOpening::TakesItsAnswer},
    {"device_key_place",
     [](const vault::VaultContext& c, const CommandArgs&) { return cmd::device_key_place(c); }},
    {"create_identity",
     [](const vault::VaultContext& c, const CommandArgs&) { return cmd::create_identity(c); }},
    {"list_identities",
     [](const vault::VaultContext& c, const CommandArgs&) { return cmd::list_identities(c); },
     AtOpening::ReadsAfter},
    {"unlock",
     [](const vault::VaultContext& c, const CommandArgs& a) { return cmd::unlock(c, a.text("password")); }},
    {"recover",
     [](const vault::VaultContext& c, const CommandArgs& a) {
       return cmd::recover(c, a.text("mnemonic"), a.text("newPassword"));
     }},
    // The served models' seeds and upstream keys are sealed under the vault key too.
    {"recover_set_aside",
     [](const vault::VaultContext& c, const CommandArgs& a) {
       return cmd::recover_set_aside(c, a.text("mnemonic"), {c.data_dir / llm::kModelsDirName});
     }},
    {"read_audit", [](const vault::VaultContext& c, const CommandArgs&) { return cmd::read_audit(c); }},
    {"generate_recovery",
     [](const vault::VaultContext& c, const CommandArgs&) { return cmd::generate_recovery(c); }},
    {"export_backup", [](const vault::VaultContext& c,
                         const CommandArgs& a) { return cmd::export_backup(c, a.text("password")); }},
    {"import_backup",
     [](const vault::VaultContext& c, const CommandArgs& a) {
       return cmd::import_backup(c, a.text("blob"), a.text("password"));
     }},
    {"change_master",
     [](const vault::VaultContext& c, const CommandArgs& a) {
       // Both arguments are read as text, so swapping them would still compile; the old password
       // goes first.
       return cmd::change_master(c, a.text("old"), a.text("new"));
     }},
};

}  // namespace vault_bindings_detail

base::Status register_vault_commands(Dispatcher& dispatcher, const CommandServices& services) {
  namespace d = vault_bindings_detail;
  for (const d::Binding& b : d::kBindings) {
    auto done = dispatcher.register_sync(b.name, d::with_vault(services, b.body),
                                         d::wait_for_opening(services, b.at_opening));
    // The first refused registration ends the loop and is returned; the rows before it are not
    // taken back here.
    if (!done) return done;
  }
  return {};
}

}  // namespace app::ipc
