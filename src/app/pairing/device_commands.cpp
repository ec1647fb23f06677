/*
 * Runs the device commands as calls to a node and turns the answers into JSON, a status or a
 * count. Arguments are checked before anything is sent, so a malformed device id costs no round
 * trip. Listing and revoking exchange mesh records and get a CommandResult with its own ok flag,
 * while renaming and freezing send JSON text and get plain text back. Revoking needs the unlocked
 * vault and the identity's seed; freezing needs neither, as it goes over a temporary link with the
 * account's password. Both write to the audit log only after the node answered without an error.
 */
#include "app/pairing/device_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/pairing/device_args.hpp"
#include "app/pairing/pair_text.hpp"
#include "app/state/entity_id.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::pairing {

namespace device_commands_detail {

using Duration = std::chrono::steady_clock::duration;

std::string hex_of(base::ByteView bytes) { return base::hex_encode(bytes); }

std::string bytes_hex(const std::string& bytes) { return base::hex_encode(base::as_bytes(bytes)); }

// rpc_call with a deadline of our own: the node is only told the time-out.
boost::asio::awaitable<mesh_client::CallResult<mesh::CommandResult>> timed_rpc(
    const mesh_client::MeshClient& client, std::string method, mesh::Any params, Duration timeout) {
  co_return co_await mesh_client::rpc_call_within(client, method, std::move(params), timeout);
}

// Two results nest here: the outer one fails when with_timeout does, the inner one is the call's
// own. The outer error becomes a call error, so callers have a single result to test.
boost::asio::awaitable<mesh_client::CallResult<std::string>> timed_raw_call(
    const mesh_client::MeshClient& client, std::string method, std::string text, Duration timeout) {
  auto outcome = co_await base::with_timeout(mesh_client::session_call_raw(client, method, text), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_of(outcome.error()));
  co_return std::move(*outcome);
}

// Overwrites the characters in place; the string keeps its length, and other copies of the text
// are not touched.
void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

mesh::Any any_of(std::string_view type_url, base::ByteView value) {
  mesh::Any any;
  any.set_type_url(std::string(type_url));
  any.set_value(std::string(base::as_text(value)));
  return any;
}

}  // namespace device_commands_detail

ConnectionKeys connection_keys(const mesh_client::MeshClient& client) {
  return ConnectionKeys{client.self_id, client.device_id};
}

// Without a certificate the fields read from it become an empty string or 0, so the object has the
// same eight keys for every record. Only "current" depends on device_key.
base::Json device_info_json(const mesh::DeviceInfo& info, crypto::KeyView device_key) {
  using namespace device_commands_detail;
  const bool has_cert = info.has_cert();
  // Taken even when the record has no certificate, so what it holds counts only together with
  // has_cert.
  const mesh::DeviceCert& cert = info.cert();
  base::Json out = base::Json::object();
  out["device"] = has_cert ? bytes_hex(cert.device()) : std::string();
  // The record's own label wins over the certificate's: "Laptop" in the record and "PC" in the
  // certificate give "Laptop".
  out["label"] = !info.label().empty() ? info.label() : (has_cert ? cert.label() : std::string());
  out["role"] = has_cert ? cert.role() : std::string();
  out["issuedAt"] = has_cert ? static_cast<std::int64_t>(cert.issued_at()) : std::int64_t{0};
  out["lastSeen"] = static_cast<std::int64_t>(info.last_seen());
  out["online"] = info.online();
  if (info.has_revoked()) {
    base::Json revoked = base::Json::object();
    revoked["at"] = static_cast<std::int64_t>(info.revoked().revoked_at());
    revoked["reason"] = info.revoked().reason();
    // Tells only whether the field is filled; its content is not passed on.
    revoked["byNode"] = !info.revoked().by_node().empty();
    out["revoked"] = std::move(revoked);
  } else {
    out["revoked"] = nullptr;
  }
  const std::string& device = cert.device();
  // The length test must come first, because std::equal reads as many bytes of device_key as
  // device has. The cast matters where char is signed: byte 0xE1 would otherwise compare as -31
  // against 225 and never match.
  out["current"] = has_cert && device.size() == crypto::kKeySize &&
                   std::equal(device.begin(), device.end(), device_key.begin(),
                              [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  return out;
}

base::Json device_self(const ConnectionKeys& keys, const std::optional<std::filesystem::path>& data_dir) {
  using namespace device_commands_detail;
  const std::string account = hex_of(keys.identity);
  base::Json out = base::Json::object();
  out["account"] = account;
  out["device"] = hex_of(keys.device);
  out["multiDevice"] = keys.identity != keys.device;
  // has_value is tested first, so an empty optional is not dereferenced. This asks only whether a
  // seed is stored for the account; device_revoke also needs the vault unlocked, so true here does
  // not promise that a revocation will work.
  out["admin"] = data_dir.has_value() && vault::has_identity_seed(*data_dir, account);
  return out;
}

// The keys are copied into the coroutine, but the client is held by reference and must outlive the
// awaitable. An identity without devices gives an empty array, not null.
boost::asio::awaitable<base::Result<base::Json>> device_list(const mesh_client::MeshClient& client,
                                                             ConnectionKeys keys,
                                                             std::chrono::steady_clock::duration timeout) {
  using namespace device_commands_detail;
  mesh::Any no_params;
  auto result = co_await timed_rpc(client, "device.list", std::move(no_params), timeout);
  if (!result) co_return std::unexpected(mesh_client::call_error_text(result.error()));
  // The call itself can succeed while the node refuses the command; that refusal arrives inside
  // the result.
  if (!result->ok()) co_return base::fail(result->error());
  if (!result->has_result()) co_return base::fail("no payload", base::ErrorKind::Parse);
  auto list = mesh::decode_device_list(base::as_bytes(result->result().value()));
  if (!list) co_return std::unexpected(list.error().to_error());
  base::Json out = base::Json::array();
  for (const auto& info : list->devices()) out.push_back(device_info_json(info, keys.device));
  co_return out;
}

boost::asio::awaitable<base::Status> device_rename(const mesh_client::MeshClient& client, std::string device,
                                                   std::string label,
                                                   std::chrono::steady_clock::duration timeout) {
  using namespace device_commands_detail;
  auto key = state::parse_entity_id(device);
  if (!key) co_return std::unexpected(key.error());
  std::string params;
  {
    // The enclosing scope ends the writer before params, the string it writes into, is moved into
    // the call.
    base::JsonWriter writer(params);
    writer.begin_object();
    writer.key("device");
    writer.string(hex_of(*key));
    writer.key("label");
    // A label that is blank after trimming is sent as an empty string; the fallback of
    // pairing_device_name does not apply here.
    writer.string(base::trim_unicode_space(label));
    writer.end_object();
  }
  auto result = co_await timed_raw_call(client, "device.rename", std::move(params), timeout);
  // Only failure is looked at: the text of a successful answer is dropped.
  if (!result) co_return std::unexpected(mesh_client::call_error_text(result.error()));
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> device_revoke(const mesh_client::MeshClient& client, ConnectionKeys keys,
                                                   const vault::VaultKeySlot& slot,
                                                   std::filesystem::path data_dir, RevokeArgs args,
                                                   std::chrono::steady_clock::duration timeout) {
  using namespace device_commands_detail;
  auto device = state::parse_entity_id(args.device);
  if (!device) co_return std::unexpected(device.error());
  // Compares parsed keys rather than text, so any other accepted spelling of this device's id is
  // caught too. It runs before the vault is touched, so the user gets this error even while the
  // vault is locked.
  if (*device == keys.device) co_return base::fail(kRevokeSelfText, base::ErrorKind::InvalidInput);
  auto vault_key = vault::unlocked_vault_key(slot);
  if (!vault_key) co_return std::unexpected(vault_key.error());

  mesh::DeviceRevoke revoke;
  {
    auto seed = vault::load_identity_seed(data_dir, *vault_key, hex_of(keys.identity));
    // Whatever made the load fail, the caller sees this one text, whereas a vault key error above
    // is passed on unchanged.
    if (!seed) co_return base::fail(kNotAdminDeviceText);
    const auto signer = crypto::Ed25519KeyPair::from_seed(*seed);
    // Trimming comes before the cut, so leading spaces do not use up the limit: 3 spaces followed
    // by 70 characters keep the first 64 of those 70.
    const std::string reason = first_chars(base::trim_unicode_space(args.reason), kRevokeReasonChars);
    const auto revoked_at = static_cast<std::uint64_t>(base::now_unix_millis());
    revoke = mesh::sign_device_revoke(signer, keys.identity, *device, revoked_at, reason);
  }  // the seed and the signing key are wiped here

  mesh::Any params = any_of("quorvel.v1.DeviceRevoke", mesh::encode_device_revoke(revoke));
  auto result = co_await timed_rpc(client, "device.revoke", std::move(params), timeout);
  if (!result) co_return std::unexpected(mesh_client::call_error_text(result.error()));
  if (!result->ok()) co_return base::fail(result->error());
  // A refused or timed-out call has returned above and leaves no entry.
  vault::audit_log_append(data_dir, "device:revoke");
  co_return base::Status{};
}

// Works without any connection. The returned params contain the password in plain form, so treat
// the whole request as a secret.
base::Result<FreezeRequest> prepare_device_freeze(std::string_view local, std::string_view domain,
                                                  std::string_view password, std::string_view device) {
  using namespace device_commands_detail;
  auto address = validate_account_address(local, domain);
  if (!address) return std::unexpected(address.error());
  std::string device_hex;
  // Only a blank device leaves device_hex empty, which asks for every device. A malformed id has
  // to fail here, or a typing mistake would widen the freeze to the whole account.
  if (!base::trim_unicode_space(device).empty()) {
    auto key = state::parse_entity_id(device);
    if (!key) return std::unexpected(key.error());
    device_hex = hex_of(*key);
  }
  FreezeRequest request{address->domain, {}};
  base::JsonWriter writer(request.params);
  writer.begin_object();
  writer.key("local");
  writer.string(address->local);
  writer.key("domain");
  writer.string(address->domain);
  writer.key("password");
  // Passed on exactly as given: unlike the device argument, spaces around a password are part of
  // it.
  writer.string(password);
  writer.key("device");
  writer.string(device_hex);
  writer.end_object();
  return request;
}

boost::asio::awaitable<base::Result<std::uint64_t>> device_freeze(TemporaryLinkOpener& opener,
                                                                  std::filesystem::path data_dir,
                                                                  FreezeArgs args) {
  using namespace device_commands_detail;
  auto request = prepare_device_freeze(args.local, args.domain, args.password, args.device);
  if (!request) co_return std::unexpected(request.error());
  // The link runs under a random key made for this call, so the password in the parameters is what
  // speaks for the account.
  auto link = co_await opener.open(std::move(args.registry), request->domain, crypto::SecretKey::random(),
                                   std::move(args.routes));
  if (!link) co_return std::unexpected(link.error());
  auto result = co_await (*link)->call_text("device.freeze", std::move(request->params));
  wipe_text(request->params);
  wipe_text(args.password);
  link->reset();  // the temporary connection closes here
  if (!result) {
    base::Error error = mesh_client::call_error_text(result.error());
    // Only the message is replaced by the text for users; the error's other fields stay as they
    // were.
    error.message = registry_error_message(error.message);
    co_return std::unexpected(std::move(error));
  }
  // An answer that cannot be read counts as 0, but the command is still logged and reported as a
  // success.
  const std::uint64_t count = parse_freeze_count(*result);
  vault::audit_log_append(data_dir, "device:freeze");
  co_return count;
}

// For example " +12 " gives 12, while "12a", "-1" and "++5" give 0. A result of 0 can therefore
// mean none frozen or an unreadable answer.
std::uint64_t parse_freeze_count(std::string_view text) {
  std::string_view digits = base::trim_unicode_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, d = 5 passes and gives exactly UINT64_MAX; d = 6 lowers the limit to
    // 1844674407370955160, so the answer is 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace app::pairing
