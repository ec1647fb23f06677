/*
 * Starts a pairing from the new device: opens a link to the account's node under a fresh key pair,
 * prepares the record and leaves the rest to a detached pairing_flow. With a password, the login
 * answer names the account's key; either that identity is here already and the command ends, or
 * the request is sent to that key. Without a password, nothing is sent to a peer. The slot is
 * changed only after the last step that can fail.
 */
#include "app/pairing/pairing_request.hpp"

#include <boost/asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include "app/pairing/device_args.hpp"
#include "app/pairing/outgoing_request.hpp"
#include "app/vault/device_file.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "crypto/ed25519.hpp"

namespace app::pairing {

namespace pairing_request_detail {

std::string login_params(const AccountAddress& account, const std::string& password) {
  std::string out;
  base::JsonWriter writer(out);
  writer.begin_object();
  writer.key("local");
  writer.string(account.local);
  writer.key("domain");
  writer.string(account.domain);
  writer.key("password");
  writer.string(password);
  writer.end_object();
  return out;
}

std::string have_answer(const std::string& user) {
  base::Json answer = base::Json::object();
  answer["have"] = true;
  answer["user"] = user;
  return base::write_json_value(answer);
}

}  // namespace pairing_request_detail

boost::asio::awaitable<base::Result<std::string>> request_pairing(NewDevicePairing& pairing,
                                                                  PairRequestArgs args) {
  using namespace pairing_request_detail;
  auto account = validate_account_address(args.local, args.domain);
  if (!account) co_return std::unexpected(account.error());

  const auto temporary = crypto::Ed25519KeyPair::generate();
  auto opened =
      co_await pairing.opener.open(args.registry, account->domain, temporary.seed(), std::move(args.routes));
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<TemporaryLink> link = std::move(*opened);

  std::optional<crypto::PublicKey> account_key;
  if (args.password) {
    std::string params = login_params(*account, *args.password);
    auto login = co_await link->call_text("name.login", std::move(params));
    if (!login) co_return base::fail(registry_error_message(mesh_client::fmt_call_error(login.error())));
    auto key = parse_login_identity(*login);
    if (!key) co_return std::unexpected(key.error());
    const std::string user = base::hex_encode(*key);
    if (vault::identity_present(pairing.flow.data_dir, user)) co_return have_answer(user);
    account_key = *key;
  }

  // Taken before the request goes out, so a link whose inbox is already in use fails without
  // troubling the approving device.
  auto inbox = link->take_inbox();
  if (!inbox) co_return base::fail(kInboxTakenText);

  const auto now = static_cast<std::uint64_t>(base::now_unix_millis());
  auto start =
      prepare_outgoing_pairing(*account, args.device, temporary.public_key(), account_key, link, now);
  if (!start) co_return std::unexpected(start.error());

  if (account_key) {
    std::string json = start->request_json;
    auto sent = co_await link->send_request(*account_key, std::move(json));
    if (!sent) {
      // The record is not in the slot yet, so it is released by hand here, and a pairing that the
      // slot already holds stays untouched.
      std::optional<state::OutgoingPairing> unused(std::move(start->pairing));
      state::release_pending_pairing(unused);
      co_return base::fail(mesh_client::fmt_call_error(sent.error()));
    }
  }

  // The rid is copied before the record is moved away. The slot is filled before the task starts,
  // because the task ends at its first frame if it finds no record.
  const std::string rid = start->pairing.rid;
  pairing.flow.slot.replace(std::move(start->pairing));
  // The copied FlowContext still refers to the same slot and vault key, and the sink is a
  // reference too, so all three must outlive the task.
  base::spawn_detached(pairing.executor, "pairing flow",
                       pairing_flow(pairing.flow, rid, std::move(*inbox), std::move(link), pairing.events));
  co_return std::move(start->result_json);
}

// The waiting task is not told: it finds no record at its next frame or at the deadline and ends
// without an event.
void pair_cancel(NewDevicePairing& pairing) { pairing.flow.slot.clear(); }

}  // namespace app::pairing
