/*
 * Registration fills one AccountServices bundle from the shared services and copies it into the
 * commands that act on an account; the two domain lookups need only the blocking executor. When a
 * command runs, its body reads the named arguments, hands them to the registry and returns the
 * JSON answer. Small coroutines adapt the two registry calls whose results are not yet JSON.
 */
#include "app/ipc/account_bindings.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/ipc/connection_bindings.hpp"
#include "app/registry/account_commands.hpp"
#include "app/registry/domain_commands.hpp"

namespace app::ipc {
namespace account_bindings_detail {

// The flags say which optional fields a command reads: register takes the nickname, reset the
// user, log-in both. A field that is not read keeps its default.
registry::AccountArgs account_args(const CommandArgs& a, bool with_nickname, bool with_user) {
  registry::AccountArgs args;
  args.local = a.text("local");
  args.domain = a.text("domain");
  if (with_nickname) args.nickname = a.text("nickname");
  args.password = a.text("password");
  if (with_user) args.user = a.text("user");
  args.registry = a.text("registry");
  args.relay_urls = a.texts("relayUrls");
  args.pkarr_url = a.opt_text("pkarrUrl");
  args.dns_origin = a.opt_text("dnsOrigin");
  return args;
}

// The parameters are taken by value so that they live in the coroutine's frame; the lambda that
// starts it has returned by the time it resumes.
boost::asio::awaitable<CommandResult> reset_body(registry::AccountServices s, registry::AccountArgs args) {
  auto owner = co_await registry::account_reset(std::move(s), std::move(args));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  co_return base::Json(std::move(*owner));
}

boost::asio::awaitable<CommandResult> passwd_body(registry::AccountServices s, CommandArgs a) {
  auto done = co_await registry::account_passwd(std::move(s), a.text("local"), a.text("domain"),
                                                a.text("oldPassword"), a.text("password"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Success carries no data, so the page receives null.
  co_return base::Json(nullptr);
}

}  // namespace account_bindings_detail

base::Status register_account_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       boost::asio::any_io_executor blocking) {
  namespace d = account_bindings_detail;
  registry::AccountServices s;
  s.connection = services.state.connection;
  s.app = connection_app_handle(services);
  // The vault key and the credentials are held by pointer, and each copy of the bundle shares
  // them. Both must outlive the registered commands.
  s.vault_key = &services.state.vault_key;
  s.credentials = &services.credentials;
  s.data_dir = services.data_dir;
  s.blocking = blocking;
  s.timings = services.state.connection->timings;
  // The closure owns a copy of the services, so it does not depend on the reference passed to this
  // function.
  s.end_connection = [services] { return end_connection(services); };

  const std::pair<const char*, AsyncBody> bodies[] = {
      {"account_domains",
       [blocking](CommandArgs a) { return registry::account_domains(blocking, a.text("registry")); }},
      {"account_suggest",
       [blocking](CommandArgs a) {
         return registry::domain_suggestions(blocking, a.text("q"), a.text("registry"));
       }},
      {"account_register",
       [s](CommandArgs a) { return registry::account_register(s, d::account_args(a, true, false)); }},
      {"account_login",
       [s](CommandArgs a) { return registry::account_login(s, d::account_args(a, true, true)); }},
      {"account_reset", [s](CommandArgs a) { return d::reset_body(s, d::account_args(a, false, true)); }},
      {"account_passwd", [s](CommandArgs a) { return d::passwd_body(s, std::move(a)); }},
  };
  // The first refused registration ends the loop and is returned; commands entered before it stay
  // in the table.
  for (const auto& [name, body] : bodies) {
    if (auto registered = dispatcher.register_async(name, body); !registered) return registered;
  }
  return {};
}

}  // namespace app::ipc
