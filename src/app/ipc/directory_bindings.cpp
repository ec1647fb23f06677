/*
 * Registers the directory commands with the dispatcher and holds the coroutines behind three of
 * them. Each registered lambda reads its arguments by key and hands them to a coroutine, which
 * answers JSON or an error. `directory_query` and `node_users` end in the same query step and
 * differ in the client they bring: the live connection's, or one dialled for this call and closed
 * afterwards. The name commands go straight to the `directory` functions, and `update_profile`
 * decodes its attribute rows first.
 */
#include "app/ipc/directory_bindings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/liveness.hpp"
#include "app/connection/open_client.hpp"
#include "app/directory/directory_query.hpp"
#include "app/directory/naming.hpp"
#include "app/directory/profile_publish.hpp"
#include "app/ipc/command_args.hpp"
#include "app/registry/account_rules.hpp"
#include "app/state/node_user_entries.hpp"
#include "base/async.hpp"
#include "crypto/secret_key.hpp"

namespace app::ipc {
namespace directory_bindings_detail {

namespace asio = boost::asio;

// The entity views of the node's entities whose kind begins with `kind_prefix`.
asio::awaitable<CommandResult> query_directory(const mesh_client::MeshClient& client, std::string kind_prefix,
                                               std::chrono::milliseconds timeout) {
  // `client` is only a reference here, so the caller has to keep its owner alive until this
  // coroutine has finished.
  auto list = co_await directory::query_entities(client, std::move(kind_prefix), timeout);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return state::node_user_entries_json(*list);
}

asio::awaitable<CommandResult> directory_query_body(state::AppState* state, std::string kind_prefix,
                                                    std::chrono::milliseconds timeout) {
  auto client = co_await state::require_connection(*state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The handle keeps the client usable while the slot is unlocked.
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  // Awaited here rather than handed on as an awaitable: `held` lives in this frame, and the query
  // refers to the client it owns.
  co_return co_await query_directory(*held, std::move(kind_prefix), timeout);
}

// `timeout` limits the query alone, while the dial has its limits in `timings`. With the default
// of 10000 ms, a slow dial followed by a slow query can therefore take more than ten seconds.
asio::awaitable<CommandResult> node_users_body(connection::NodeService service, connection::Timings timings,
                                               std::chrono::milliseconds timeout) {
  // Declared outside the block so that the client outlives the key it was opened with.
  std::optional<connection::OpenedClient> opened;
  {
    // The throwaway identity: a fresh seed, wiped when this scope ends.
    const crypto::SecretKey throwaway = crypto::SecretKey::random();
    auto dialled = co_await connection::open_mesh_client(service, throwaway, nullptr, timings);
    if (!dialled) co_return base::fail(std::move(dialled.error()));
    opened.emplace(std::move(*dialled));
  }
  // A failed query is kept in `answer` as a value instead of returning at once, so control still
  // reaches the release below.
  CommandResult answer = co_await query_directory(opened->client, {}, timeout);
  // Released in every case; the answer does not wait for the endpoint to close.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The client is moved out only after the query has ended, since the query works on a reference
  // into `opened`.
  registry::close_client_in_background(executor, std::move(*opened), timings.close_shutdown);
  co_return answer;
}

// The attribute rows of update_profile: absent or null is none; otherwise an array of ExtAttrRow.
base::Result<std::vector<directory::AttributeRow>> attribute_rows(const CommandArgs& args) {
  const base::Json& rows = args.json("attributes");
  if (rows.is_null()) return std::vector<directory::AttributeRow>{};
  auto decoded = directory::decode_attribute_rows(rows);
  if (!decoded) {
    // The decoder's message is wrapped with the argument's key and the command's name, so the page
    // can tell which input was refused.
    return base::fail(argument_error_text("attributes", args.command(), decoded.error().message),
                      base::ErrorKind::InvalidInput);
  }
  return std::move(*decoded);
}

asio::awaitable<CommandResult> update_profile_body(state::AppState* state, std::chrono::milliseconds timeout,
                                                   CommandArgs a) {
  // Decoded before the update starts, so a malformed row ends the command with nothing published.
  auto rows = attribute_rows(a);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Filled by position: the order must follow the members of `ProfileUpdate`. Neighbouring texts
  // such as `bio` and `statusText` could be swapped without a compile error.
  directory::ProfileUpdate update{a.text("displayName"), a.text("bio"),    a.text("statusText"),
                                  a.texts("links"),      a.text("locale"), a.text("status"),
                                  a.text("avatar"),      std::move(*rows)};
  auto done = co_await directory::update_profile(*state->connection, std::move(update), timeout);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return base::Json(nullptr);
}

}  // namespace directory_bindings_detail

base::Status register_directory_commands(Dispatcher& dispatcher, const DirectoryServices& services) {
  namespace d = directory_bindings_detail;
  // Points at the `AppState` itself, not into `services`, so the bodies may outlive `services` but
  // not the `AppState`. The timings and the timeout are copied for the same reason.
  state::AppState* state = &services.state;
  const connection::Timings timings = services.timings;
  const std::chrono::milliseconds timeout = services.call_timeout;
  auto done = dispatcher.register_async("directory_query", [state, timeout](CommandArgs args) {
    return d::directory_query_body(state, args.text("kindPrefix"), timeout);
  });
  if (!done) return done;
  const std::pair<const char*, AsyncBody> bodies[] = {
      {"name_claim",
       [state, timeout](CommandArgs a) {
         return directory::name_claim(*state->connection, a.text("localPart"), timeout);
       }},
      {"name_resolve",
       [state, timeout](CommandArgs a) {
         return directory::name_resolve(*state->connection, a.text("name"), timeout);
       }},
      {"name_reverse",
       [state, timeout](CommandArgs a) {
         return directory::name_reverse(*state->connection, a.text("pubkey"), timeout);
       }},
      {"update_profile",
       [state, timeout](CommandArgs a) { return d::update_profile_body(state, timeout, std::move(a)); }},
  };
  // The first refused registration ends the function with its error; nothing here takes back the
  // commands registered before it.
  for (const auto& [name, body] : bodies) {
    if (auto registered = dispatcher.register_async(name, body); !registered) return registered;
  }
  return dispatcher.register_async("node_users", [timings, timeout](CommandArgs args) {
    connection::NodeService service;
    service.mode = args.text("mode");
    service.node = args.text("node");
    service.relay_urls = args.texts("relayUrls");
    service.pkarr_url = args.opt_text("pkarrUrl");
    service.dns_origin = args.opt_text("dnsOrigin");
    // The filled `service` moves into the coroutine's own frame, because `args` is gone once this
    // lambda returns.
    return d::node_users_body(std::move(service), timings, timeout);
  });
}

}  // namespace app::ipc
