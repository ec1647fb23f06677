/*
 * Registers a connected client in the node's directory and, once that is accepted, starts what
 * lives on the connection: the event pump, the address watcher, the probe and the end watch.
 * Control runs straight through register_inbox, which gives up before touching the shared
 * ConnectionState if the registration fails or the client has no inbox. After that the client is
 * shared, renewal is enabled, held events are loaded when the page is to be waited for, and the
 * connection is stored for others to find. Address changes pass through a filter before they reach
 * the roam signal.
 */
#include "app/connection/inbox_registration.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/connection/inbox_pump.hpp"
#include "app/connection/liveness.hpp"
#include "app/connection/reconnect.hpp"
#include "app/connection/text_rules.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::connection {

namespace inbox_registration_detail {

// A set, so the order in which addresses are reported and repeats among them make no difference
// when two results are compared.
std::set<std::string> ip_set(const p2p::NodeAddress& address) {
  std::set<std::string> out;
  for (const p2p::SocketAddr& addr : address.direct_addresses()) out.insert(addr.ip_text());
  return out;
}

// The connected identity's held events, read from its journal on the blocking workers; answers
// the highest gram id its kept sends carry.
struct BeginHeld {
  std::shared_ptr<HeldMessages> held;
  std::string owner;
  std::uint64_t operator()() const {
    // The owner's events must be loaded first: highest_sent() answers from what begin() has put in
    // place.
    held->begin(owner);
    return held->highest_sent();
  }
};

}  // namespace inbox_registration_detail

mesh::Entity person_entity(const p2p::NodeId& self_id, std::string_view display_name,
                           const mesh::PersonProfile& profile, mesh::StringMap attributes) {
  mesh::Entity entity;
  entity.set_entity_id(std::string(base::as_text(self_id)));
  entity.set_kind("person");
  entity.set_display_name(std::string(display_name));
  *entity.mutable_attributes() = std::move(attributes);
  entity.add_capabilities(1);
  entity.add_capabilities(2);
  entity.mutable_profile()->set_type_url(std::string(mesh::kPersonProfileTypeUrl));
  const base::Bytes encoded = mesh::encode_person_profile(profile);
  entity.mutable_profile()->set_value(std::string(base::as_text(encoded)));
  // Stamped on each call, so a repeated registration carries a newer time.
  entity.set_updated_at(now_ms());
  return entity;
}

boost::asio::awaitable<mesh_client::CallResult<void>> directory_register(
    const mesh_client::MeshClient& client, std::string_view display_name, const mesh::PersonProfile& profile,
    mesh::StringMap attributes) {
  const mesh::Entity entity = person_entity(client.self_id, display_name, profile, std::move(attributes));
  mesh::Any params;
  params.set_type_url("quorvel.v1.Entity");
  const base::Bytes encoded = mesh::encode_entity(entity);
  params.set_value(std::string(base::as_text(encoded)));
  auto answer =
      co_await mesh_client::rpc_call(client, "directory.register", std::move(params), client.self_id);
  // Two ways to fail: the call brought no answer, or the answer itself carries an error. Both
  // leave as the error of the result, so the caller needs one check.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->ok()) co_return mesh_client::call_failed(answer->error());
  co_return mesh_client::CallResult<void>{};
}

boost::asio::awaitable<base::Result<std::string>> register_inbox(std::shared_ptr<ConnectionState> state,
                                                                 const AppHandle& app, p2p::Endpoint endpoint,
                                                                 mesh_client::MeshClient client,
                                                                 Registration registration) {
  const mesh::PersonProfile empty_profile;
  const std::string display_name(trim_unicode(registration.display_name));
  auto registered = co_await directory_register(client, display_name, empty_profile, {});
  // The reader task holds the connection open; a client that is given up is closed so
  // that it does not linger until the node drops it.
  if (!registered) {
    client.connection.close(0, kRegistrationFailedReason);
    co_return base::fail(mesh_client::fmt_call_error(registered.error()));
  }
  // The pump cannot run without the inbox queue, so this ends like a refused registration even
  // though the directory has already accepted the entity.
  if (!client.inbox) {
    client.connection.close(0, kRegistrationFailedReason);
    co_return base::fail(kInboxTakenText);
  }
  mesh_client::QueueReceiver<mesh::Gram> inbox = std::move(*client.inbox);
  // Moving from an optional's value leaves the optional engaged; the reset makes the client show
  // no inbox before it is shared.
  client.inbox.reset();
  auto shared = std::make_shared<mesh_client::MeshClient>(std::move(client));
  mesh_client::enable_renewal(
      *shared, connection_renewal(state, app, endpoint, shared->connection.remote_node_id(), display_name),
      state->timings.renewal);
  auto executor = co_await boost::asio::this_coro::executor;

  std::optional<SignalReceiver> gate;
  if (registration.wait_for_ready) {
    // A connect: messages held for the page of another identity are not this page's, and what an
    // earlier run of the application held for this identity is held again (read from the disk).
    const inbox_registration_detail::BeginHeld begin{state->held_messages, p2p::node_id_hex(shared->self_id)};
    // Decides below where this client's numbering goes on. With 41 as the highest kept id, a next
    // id of 30 or 41 becomes 42, while a next id of 50 stays.
    std::uint64_t highest_sent = 0;
    if (auto workers = state->held_messages->workers()) {
      highest_sent = co_await base::run_blocking(*workers, begin);
    } else {
      highest_sent = begin();
    }
    // Gram ids never come again for this identity, also when the clock was set back since.
    if (mesh_client::peek_next_gram_id(*shared) <= highest_sent)
      mesh_client::swap_next_gram_id(*shared, highest_sent + 1);
    // The receiver goes to the pump and the sender into the shared state, where a signal can
    // release the pump. Without wait_for_ready the gate stays empty and the pump reads frames at
    // once.
    auto [sender, receiver] = mesh_client::make_queue<Signal>(executor);
    gate.emplace(std::move(receiver));
    auto slot = co_await state->inbox_ready.lock();
    *slot = std::move(sender);  // an older pump still waiting is let go
  }

  // Filled by position, so the order must follow the fields of PumpInputs. channel_posts is set by
  // name because channel_seqs, which keeps its default, stands before it.
  PumpInputs pump{app,
                  std::move(inbox),
                  shared,
                  shared->connection.remote_node_id(),
                  shared->self_id,
                  std::move(gate),
                  state->timings.start_gate,
                  state->held_messages,
                  state->timings.disk_retry,
                  state->unanswered};
  pump.channel_posts = state->channel_posts;
  base::spawn_detached(executor, "connection event pump", connection_event_pump(std::move(pump)));

  {
    // The inner scope lets the slot go before it is locked again further down. The generation
    // stored here is the one the probe and the end watch are given.
    auto slot = co_await state->connection.lock();
    *slot = LiveConnection{endpoint, shared, shared->self_id, registration.generation};
  }
  // Without a roam signal none of the three watching tasks start, and the registration still
  // succeeds.
  auto roam = state->roam_signal.get();
  if (registration.watch_addresses && roam) {
    std::optional<p2p::Endpoint> watched;
    {
      // Only the endpoint is copied out under the lock. The slot may have been emptied since it
      // was filled, and then no watcher starts.
      auto slot = co_await state->connection.lock();
      if (slot->has_value()) watched = (*slot)->endpoint;
    }
    if (watched) {
      base::spawn_detached(executor, "address watcher",
                           address_watcher(std::move(*watched), *roam, state->timings.address_signal_gap));
    }
  }
  if (roam) {
    base::spawn_detached(executor, "connection probe",
                         probe_connection(state, registration.generation, *roam));
    base::spawn_detached(executor, "connection end watch",
                         watch_link_end(state, registration.generation, shared->connection, *roam));
  }
  co_return p2p::node_id_hex(shared->self_id);
}

// Answers true when a change of addresses should be signalled. The first address seen only sets
// the baseline.
bool AddressChangeFilter::on_address(const p2p::NodeAddress& address,
                                     std::chrono::steady_clock::time_point now) {
  auto ips = inbox_registration_detail::ip_set(address);
  if (!baseline_) {
    baseline_ = std::move(ips);
    return false;
  }
  if (ips == *baseline_) return false;
  baseline_ = std::move(ips);
  // The gap counts from the last signal, not from the last change. With a gap of 10 s, a change at
  // 0 s signals, one at 4 s only moves the baseline, and one at 11 s signals again.
  if (last_signal_ && now - *last_signal_ < gap_) return false;
  last_signal_ = now;
  return true;
}

// Runs until the watch ends. The endpoint is taken by value, so the coroutine keeps its own for as
// long as it waits.
boost::asio::awaitable<void> address_watcher(p2p::Endpoint endpoint, SignalSender roam,
                                             std::chrono::milliseconds gap) {
  p2p::AddressWatch watch = endpoint.watch_addresses();
  AddressChangeFilter filter(gap);
  for (;;) {
    std::optional<p2p::NodeAddress> address = co_await watch.next();
    if (!address) co_return;
    if (filter.on_address(*address, std::chrono::steady_clock::now())) (void)roam.push(Signal{});
  }
}

}  // namespace app::connection
