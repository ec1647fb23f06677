/*
 * Connects the device and pairing commands to the pairing code, and provides the service that
 * handles migration requests pushed by other devices. Every command is registered as asynchronous
 * and gets its own copy of the shared context. Listing, describing, renaming and revoking devices
 * need the live connection and fail without it; the approving side takes the connection if there
 * is one and goes on without it otherwise. Freezing and requesting a pairing work through a
 * temporary link opener instead. The requesting side keeps its state in pending_pairing, the
 * approving side in pair_requests, and both use the vault key slot of the application state.
 */
#include "app/ipc/pairing_bindings.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/pairing/device_commands.hpp"
#include "app/pairing/mesh_link_opener.hpp"
#include "app/pairing/mesh_pair_transport.hpp"
#include "app/pairing/pair_approval.hpp"
#include "app/pairing/pairing_request.hpp"
#include "app/vault/opening_wait.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/json_reader.hpp"

namespace app::ipc {
namespace pairing_bindings_detail {

// pair://event to the page; the flow hands over compact JSON text.
class PagePairEvents final : public pairing::PairEventSink {
 public:
  explicit PagePairEvents(std::function<void(std::string_view, const base::Json&)> emit)
      : emit_(std::move(emit)) {}
  // An event is dropped silently when there is no page callback or its text does not parse, so a
  // bad event cannot fail the pairing flow that reports it.
  void emit_pair_event(const std::string& event_json) override {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!emit_) return;
    auto event = base::parse_json_text(event_json, &base::decode_json_value);
    if (event) emit_(connection::kPairEvent, *event);
  }

 private:
  std::function<void(std::string_view, const base::Json&)> emit_;
};

// What every body of this file shares; copied into each registered body.
struct Bound {
  // Bodies take this struct by value: the copy lives in the coroutine's frame, so `*b.opener` and
  // `*b.events` stay valid across its awaits even after the registered closure has returned.
  CommandServices services;
  std::shared_ptr<pairing::TemporaryLinkOpener> opener;
  std::shared_ptr<PagePairEvents> events;
  boost::asio::any_io_executor blocking;
};

// The approving device's view of the live connection; the sender keeps the client open.
struct ApprovingParts {
  // `connection` holds a plain pointer to this sender, so the whole struct must be kept for as
  // long as the connection is used. Moving the struct is fine, because the sender itself stays
  // where it is on the heap.
  std::shared_ptr<pairing::MeshPairSender> sender;
  std::optional<pairing::ApprovingConnection> connection;
};

// A missing connection is not an error here: the parts come back empty, the reason is dropped, and
// the approving code receives an empty optional to deal with.
boost::asio::awaitable<ApprovingParts> approving_parts(state::AppState& state) {
  ApprovingParts parts;
  auto client = co_await state::require_connection(state);
  if (!client) co_return parts;
  // The keys have to be read before the next line moves the client into the sender.
  const pairing::ConnectionKeys keys = pairing::connection_keys(**client);
  parts.sender = std::make_shared<pairing::MeshPairSender>(std::move(*client));
  parts.connection = pairing::ApprovingConnection{keys, parts.sender.get()};
  co_return parts;
}

// For commands with nothing to report: success is JSON null, a failure is passed on with its
// error.
CommandResult null_or_error(const base::Status& done) {
  if (!done) return std::unexpected(done.error());
  return base::Json(nullptr);
}

// Runs the approving side for a request that arrives over the connection instead of from the page.
// It builds the same ApprovingDevice as the ticket, approve and reject commands, so all of them
// work on the same pair_requests.
class ApprovingService final : public connection::PairingService {
 public:
  explicit ApprovingService(CommandServices services) : services_(std::move(services)) {}

  // `request` and `sender` are references read again after the first await, so the caller must
  // keep both alive until this coroutine has finished. An empty optional is also the result when
  // the data directory is unavailable; no error text is given back.
  boost::asio::awaitable<std::optional<base::Json>> migration_request_check(
      const base::Json& request, const p2p::NodeId& sender) override {
    // A value built by the caller has not passed the reader's budget: one nested deeper than the
    // reader accepts is refused like any unreadable request, before anything recurses over it.
    if (!base::nests_within_budget(request)) co_return std::nullopt;
    auto dir = services_.data_dir();
    if (!dir) co_return std::nullopt;
    // Held in this frame until the handler has finished, which keeps the sender behind
    // `parts.connection` alive.
    ApprovingParts parts = co_await approving_parts(services_.state);
    pairing::ApprovingDevice device{services_.state.pair_requests, services_.state.vault_key, *dir,
                                    parts.connection};
    // The handler takes the request as bytes, so the parsed value is written out again as compact
    // JSON. Invalid UTF-8 is replaced instead of making dump throw.
    base::Bytes payload = base::to_bytes(request.dump(-1, ' ', false, base::Json::error_handler_t::replace));
    const crypto::PublicKey requester = sender;
    co_return co_await pairing::handle_pushed_request(device, std::move(payload), requester);
  }

 private:
  CommandServices services_;
};

boost::asio::awaitable<CommandResult> device_list_body(Bound b) {
  auto client = co_await state::require_connection(b.services.state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const pairing::ConnectionKeys keys = pairing::connection_keys(**client);
  co_return co_await pairing::device_list(**client, keys);
}

boost::asio::awaitable<CommandResult> device_self_body(Bound b) {
  auto client = co_await state::require_connection(b.services.state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto dir = b.services.data_dir();
  // An unavailable data directory does not fail this command, unlike revoking; device_self is told
  // that there is none.
  const std::optional<std::filesystem::path> data_dir = dir ? std::optional(*dir) : std::nullopt;
  co_return pairing::device_self(pairing::connection_keys(**client), data_dir);
}

boost::asio::awaitable<CommandResult> device_rename_body(Bound b, std::string device, std::string label) {
  auto client = co_await state::require_connection(b.services.state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto done = co_await pairing::device_rename(**client, std::move(device), std::move(label));
  co_return null_or_error(done);
}

boost::asio::awaitable<CommandResult> device_revoke_body(Bound b, pairing::RevokeArgs args) {
  auto client = co_await state::require_connection(b.services.state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The directory is looked up only after the connection, so with both unavailable the page is
  // told about the connection.
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const pairing::ConnectionKeys keys = pairing::connection_keys(**client);
  auto done =
      co_await pairing::device_revoke(**client, keys, b.services.state.vault_key, *dir, std::move(args));
  co_return null_or_error(done);
}

// Does not ask for the live connection: the account, password and routes in `args` go with the
// link opener, so the command can be used from a device that is not connected.
boost::asio::awaitable<CommandResult> device_freeze_body(Bound b, pairing::FreezeArgs args) {
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto count = co_await pairing::device_freeze(*b.opener, *dir, std::move(args));
  if (!count) co_return std::unexpected(std::move(count.error()));
  // The page gets the number that device_freeze returned, not null as for revoking.
  co_return base::Json(*count);
}

// Serves both pair_request and pair_ticket; the two differ only in whether `args` carries a
// password. The steps are ordered: directory, device vault, then the request itself, and a failure
// in one stops the rest.
boost::asio::awaitable<CommandResult> pair_request_body(Bound b, pairing::PairRequestArgs args) {
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The device vault is opened first, so that a grant can be sealed when it arrives.
  auto opened = co_await vault::load_device_key_awaited(b.blocking, *dir, b.services.state.vault_key,
                                                        b.services.credentials);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  pairing::FlowContext flow{b.services.state.pending_pairing, b.services.state.vault_key, *dir};
  // The waiting task runs where the commands run.
  boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
  // The opener and the event sink are passed as references to objects owned by `b`, and the
  // executor is the one this coroutine runs on, not the blocking workers.
  pairing::NewDevicePairing pairing{flow, *b.opener, *b.events, std::move(runtime)};
  auto answer = co_await pairing::request_pairing(pairing, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // request_pairing answers with JSON text, which is parsed so that the page receives an object
  // and not a quoted string. Text that does not parse fails the command with "bad_json".
  auto result = base::parse_json_text(*answer, &base::decode_json_value);
  if (!result) co_return base::fail("bad_json", base::ErrorKind::Parse);
  co_return std::move(*result);
}

// Succeeds whether or not a pairing was pending, so the page may cancel twice.
boost::asio::awaitable<CommandResult> pair_cancel_body(Bound b) {
  b.services.state.pending_pairing.clear();
  co_return base::Json(nullptr);
}

// The migration-string road: the code the user typed picks the offer to take.
boost::asio::awaitable<CommandResult> pair_confirm_body(Bound b, std::string sas) {
  std::string rid;
  {
    // The inner block limits how long the pending record is locked: the id is copied out and the
    // lock released before confirm_pairing_code is handed the same slot through `flow`.
    auto access = b.services.state.pending_pairing.lock();
    if (access.record()) rid = access.record()->rid;
  }
  // An empty id stands for no pending record, as after a cancel; the user's code is then not
  // looked at.
  if (rid.empty()) co_return base::fail(state::kRequestGoneText, base::ErrorKind::NotFound);
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  pairing::FlowContext flow{b.services.state.pending_pairing, b.services.state.vault_key, *dir};
  auto confirmed = pairing::confirm_pairing_code(flow, rid, sas, *b.events);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  co_return base::Json(nullptr);
}

// Unlike approve and reject, this returns the value of the pairing call unchanged, so the page
// sees what was read from the ticket.
boost::asio::awaitable<CommandResult> pair_accept_ticket_body(Bound b, std::string ticket) {
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  ApprovingParts parts = co_await approving_parts(b.services.state);
  pairing::ApprovingDevice device{b.services.state.pair_requests, b.services.state.vault_key, *dir,
                                  parts.connection};
  co_return co_await pairing::pair_accept_ticket(device, std::move(ticket));
}

// `admin` stays optional all the way down: a flag the page left out reaches pair_approve as
// absent, which is distinct from false.
boost::asio::awaitable<CommandResult> pair_approve_body(Bound b, std::string rid, std::string sas,
                                                        std::optional<bool> admin) {
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  ApprovingParts parts = co_await approving_parts(b.services.state);
  pairing::ApprovingDevice device{b.services.state.pair_requests, b.services.state.vault_key, *dir,
                                  parts.connection};
  auto done = co_await pairing::pair_approve(device, std::move(rid), std::move(sas), admin);
  co_return null_or_error(done);
}

boost::asio::awaitable<CommandResult> pair_reject_body(Bound b, std::string rid) {
  auto dir = b.services.data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Must outlive `device`, which is given the connection pointing into it; both live in this frame
  // until the rejection is done.
  ApprovingParts parts = co_await approving_parts(b.services.state);
  pairing::ApprovingDevice device{b.services.state.pair_requests, b.services.state.vault_key, *dir,
                                  parts.connection};
  auto done = co_await pairing::pair_reject(device, std::move(rid));
  co_return null_or_error(done);
}

// The page's federation: where the home node is looked for by its key.
pairing::NodeRoutes node_routes(const CommandArgs& a) {
  // Lenient about the relay list: anything but an array gives no relays, and elements that are not
  // strings are skipped. For example ["a", 7, "b"] yields "a" and "b", in that order.
  pairing::NodeRoutes routes;
  if (const base::Json& relays = a.json("relayUrls"); relays.is_array()) {
    for (const auto& url : relays) {
      if (url.is_string()) routes.relay_urls.push_back(url.get<std::string>());
    }
  }
  routes.pkarr_url = a.opt_text("pkarrUrl");
  routes.dns_origin = a.opt_text("dnsOrigin");
  return routes;
}

// Without `with_password` the password argument is not read at all and the field keeps its
// default; pair_ticket uses this.
pairing::PairRequestArgs pair_request_args(const CommandArgs& a, bool with_password) {
  pairing::PairRequestArgs args;
  args.local = a.text("local");
  args.domain = a.text("domain");
  if (with_password) args.password = a.text("password");
  args.registry = a.text("registry");
  args.device = a.text("device");
  args.routes = node_routes(a);
  return args;
}

}  // namespace pairing_bindings_detail

// The service keeps its own copy of `services`, but the application state inside is shared with
// the commands, so a pushed request and the page's approval meet in the same place.
std::shared_ptr<connection::PairingService> pairing_service(const CommandServices& services) {
  return std::make_shared<pairing_bindings_detail::ApprovingService>(services);
}

// The opener is supplied by the caller here, which allows another implementation of the temporary
// link; the overload below supplies the mesh one.
base::Status register_pairing_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       std::shared_ptr<pairing::TemporaryLinkOpener> opener,
                                       boost::asio::any_io_executor blocking) {
  namespace d = pairing_bindings_detail;
  // One opener and one event sink serve all the commands: copying `b` into the closures copies the
  // shared pointers, not the objects.
  const d::Bound b{services, std::move(opener), std::make_shared<d::PagePairEvents>(services.emit),
                   std::move(blocking)};

  // These closures are plain functions that return a coroutine. Arguments are taken out of `a`
  // while the closure runs and passed by value, so nothing in the coroutine refers to `a` or to
  // the closure's captures afterwards.
  const std::pair<const char*, AsyncBody> bodies[] = {
      {"device_list", [b](CommandArgs) { return d::device_list_body(b); }},
      {"device_self", [b](CommandArgs) { return d::device_self_body(b); }},
      {"device_rename",
       [b](CommandArgs a) { return d::device_rename_body(b, a.text("device"), a.text("label")); }},
      {"device_revoke",
       [b](CommandArgs a) {
         return d::device_revoke_body(b, pairing::RevokeArgs{a.text("device"), a.text("reason")});
       }},
      {"device_freeze",
       [b](CommandArgs a) {
         return d::device_freeze_body(
             b, pairing::FreezeArgs{a.text("local"), a.text("domain"), a.text("password"), a.text("device"),
                                    a.text("registry"), d::node_routes(a)});
       }},
      {"pair_request", [b](CommandArgs a) { return d::pair_request_body(b, d::pair_request_args(a, true)); }},
      {"pair_ticket", [b](CommandArgs a) { return d::pair_request_body(b, d::pair_request_args(a, false)); }},
      {"pair_cancel", [b](CommandArgs) { return d::pair_cancel_body(b); }},
      {"pair_confirm", [b](CommandArgs a) { return d::pair_confirm_body(b, a.text("sas")); }},
      {"pair_accept_ticket", [b](CommandArgs a) { return d::pair_accept_ticket_body(b, a.text("ticket")); }},
      {"pair_approve",
       [b](CommandArgs a) {
         return d::pair_approve_body(b, a.text("rid"), a.text("sas"), a.opt_flag("admin"));
       }},
      {"pair_reject", [b](CommandArgs a) { return d::pair_reject_body(b, a.text("rid")); }},
  };
  // Stops at the first name the dispatcher refuses and returns that error; earlier registrations
  // remain in place.
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

base::Status register_pairing_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       boost::asio::any_io_executor blocking) {
  // Takes a copy of the executor, because the next line moves `blocking` on to the other overload.
  auto opener = std::make_shared<pairing::MeshLinkOpener>(blocking);
  return register_pairing_commands(dispatcher, services, std::move(opener), std::move(blocking));
}

}  // namespace app::ipc
