/*
 * Registers the four roster commands and the read-marker list, each as a coroutine that gets the
 * application state by pointer and the call timeout by value. Listing makes its remote call here
 * and turns the reply bytes into the answer; the others unpack their arguments and leave the call
 * to the social namespace. Failures come back as the command's error, and a removal that succeeds
 * answers null.
 */
#include "app/ipc/roster_bindings.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/local_store/roster_answer.hpp"
#include "app/social/roster_commands.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::ipc {
namespace roster_bindings_detail {

namespace asio = boost::asio;

constexpr std::string_view kListMethod = "roster.list";
constexpr std::string_view kPlainTextTypeUrl = "text/plain";
constexpr std::string_view kListParams = "{}";

// Three failures end the listing early: no connection, a call that fails or runs out of time, and
// a reply in which the node itself reports an error. Only the last arrives inside a successful
// outcome, which is why result.ok() is tested separately.
asio::awaitable<CommandResult> roster_list_body(state::AppState* state, std::chrono::milliseconds timeout) {
  auto client = co_await state::require_connection(*state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The handle keeps the client usable while the slot is unlocked.
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);

  mesh::Any params;
  params.set_type_url(std::string(kPlainTextTypeUrl));
  params.set_value(std::string(kListParams));
  auto outcome = co_await mesh_client::rpc_call_within(*held, kListMethod, std::move(params), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  // This reference and the bytes below point into outcome, a local of the coroutine frame, so
  // outcome must stay untouched until the rows have been read.
  const mesh::CommandResult& result = *outcome;
  if (!result.ok()) co_return base::fail(result.error());
  // The payload's type URL is not looked at; a result without one reads as empty bytes.
  const std::string& bytes = result.result().value();
  co_return local_store::roster_answer(local_store::read_roster_rows(base::as_bytes(bytes)));
}

CommandResult null_answer(const base::Status& done) {
  if (!done) return std::unexpected(done.error());
  return base::Json(nullptr);
}

// Arguments are taken by value because the coroutine outlives the lambda call that starts it. The
// entry is filled by position: id, kind, name, handle, remark. All five are texts, so swapping two
// would still compile.
asio::awaitable<CommandResult> roster_add_body(state::AppState* state, std::chrono::milliseconds timeout,
                                               CommandArgs a) {
  social::RosterEntry entry{a.text("id"), a.text("kind"), a.text("name"), a.text("handle"), a.text("remark")};
  co_return co_await social::roster_add(*state->connection, std::move(entry), timeout);
}

// Only id is read as a plain text; name, handle and remark are read as optional ones. The kind
// given when adding is not part of a change.
asio::awaitable<CommandResult> roster_update_body(state::AppState* state, std::chrono::milliseconds timeout,
                                                  CommandArgs a) {
  social::RosterChange change{a.text("id"), a.opt_text("name"), a.opt_text("handle"), a.opt_text("remark")};
  co_return co_await social::roster_update(*state->connection, std::move(change), timeout);
}

asio::awaitable<CommandResult> roster_remove_body(state::AppState* state, std::chrono::milliseconds timeout,
                                                  CommandArgs a) {
  co_return null_answer(co_await social::roster_remove(*state->connection, a.text("id"), timeout));
}

asio::awaitable<CommandResult> read_list_body(state::AppState* state, std::chrono::milliseconds timeout) {
  co_return co_await social::read_list(*state->connection, timeout);
}

}  // namespace roster_bindings_detail

base::Status register_roster_commands(Dispatcher& dispatcher, const RosterServices& services) {
  namespace d = roster_bindings_detail;
  // Points at the state object itself, not at the services struct, which may go away after
  // registration. The state must outlive every command registered here.
  state::AppState* state = &services.state;
  const std::chrono::milliseconds timeout = services.call_timeout;
  const std::pair<const char*, AsyncBody> bodies[] = {
      {"roster_list", [state, timeout](CommandArgs) { return d::roster_list_body(state, timeout); }},
      {"roster_add",
       [state, timeout](CommandArgs a) { return d::roster_add_body(state, timeout, std::move(a)); }},
      {"roster_update",
       [state, timeout](CommandArgs a) { return d::roster_update_body(state, timeout, std::move(a)); }},
      {"roster_remove",
       [state, timeout](CommandArgs a) { return d::roster_remove_body(state, timeout, std::move(a)); }},
      {"read_list", [state, timeout](CommandArgs) { return d::read_list_body(state, timeout); }},
  };
  // Stops at the first failure; commands registered before it are not taken back.
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

}  // namespace app::ipc
