/*
 * Runs the approving device's half of a pairing in two stages joined by device.registry. In the
 * first, handle_pushed_request and pair_accept_ticket reach check_and_offer by their own roads; it
 * checks the request, registers an entry with the derived key and code, and sends the offer. In
 * the second, pair_approve takes that entry out again and sends the sealed grant, or pair_reject
 * removes it and sends a deny. Checks that fail carry a flag saying whether the requester is told,
 * and only the pushed road acts on it.
 */
#include "app/pairing/pair_approval.hpp"
#include "base/text_filters.hpp"

#include <nlohmann/json.hpp>

#include "app/pairing/migration_string.hpp"
#include "app/pairing/pair_key.hpp"
#include "app/pairing/pair_text.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/x25519.hpp"

namespace app::pairing {

namespace pair_approval_detail {

constexpr base::Logger kLog{"quorvel_app_lib::pairing"};

// A refusal, and whether the requester should hear of it: only when no other device of the
// account could accept the request either.
struct Refusal {
  // Text for the local caller or the log; the deny message itself carries only a version and the
  // id.
  base::Error error;
  bool answer_with_deny = false;
};

// Silence is the default, so a new check that should be answered has to pass true explicitly.
std::unexpected<Refusal> refuse(std::string text, bool deny = false) {
  return std::unexpected(Refusal{base::Error(base::ErrorKind::InvalidInput, std::move(text)), deny});
}

// Accepts only the two known versions and a time stamp within the allowed window on either side of
// now. A stamp slightly ahead counts as age 0: with now 1000 and ts 1500, the unsigned difference
// would otherwise wrap to a huge age and refuse the request.
bool request_in_time(const Request& request, std::uint64_t now) {
  if (request.v != kRequestVersion && request.v != kLegacyRequestVersion) return false;
  if (request.ts > now + static_cast<std::uint64_t>(state::kRequestMaxAheadMs)) return false;
  const std::uint64_t age = request.ts > now ? 0 : now - request.ts;
  return age <= static_cast<std::uint64_t>(state::kRequestMaxAgeMs);
}

// The id comes from the other device and serves as registry key and as part of the replies, so its
// length is bounded before it is used.
bool rid_valid(const std::string& rid) { return !rid.empty() && rid.size() <= kMaxRidBytes; }

// Everything of the check that does not touch the network; on success the entry is registered
// and the offer's JSON is ready to go.
struct Checked {
  base::Json description;
  std::string offer;
};

// Not a coroutine, so nothing is awaited between the connection check and the caller's use of the
// sender. The entry is registered last, once each check has passed and the key is derived; a
// refusal before that leaves the registry untouched.
std::expected<Checked, Refusal> check_and_register(ApprovingDevice& device, const Request& request,
                                                   const crypto::PublicKey& requester, RequestRoad road) {
  const std::uint64_t now = device.now_ms();
  if (!request_in_time(request, now)) return refuse(state::kRequestExpiredText, true);
  if (!rid_valid(request.rid)) return refuse(kRequestInvalidText);
  if (!device.connection || device.connection->sender == nullptr) return refuse(kNotConnectedText);
  const ConnectionKeys& keys = device.connection->keys;
  // The requester must be a different party from this device, under its account identity as well
  // as its device key.
  if (requester == keys.identity || requester == keys.device) return refuse(kSelfTargetText, true);
  const std::string me = base::hex_encode(keys.identity);
  // Granting needs the account seed, so a device without one refuses at once. It stays silent
  // towards the requester, because another device of the account may hold the seed.
  if (!vault::has_identity_seed(device.data_dir, me)) return refuse(kNotAdminText);

  std::optional<crypto::PublicKey> device_key;
  // A version 1 request leaves device_key empty even if it carries a dk. That emptiness is what
  // later marks the entry as legacy: derive_pair_key leaves the key out of the transcript, and
  // seal_grant sends the bare seed.
  if (request.v == kRequestVersion) {
    auto dk = vault::parse_hex32(request.dk);
    if (!dk) return refuse(kRequestInvalidText, true);
    device_key = *dk;
  }
  auto xpk = vault::parse_hex32(request.xpk);
  if (!xpk) return refuse(xpk.error().message, true);

  const auto exchange = crypto::X25519KeyPair::generate();  // wiped when it goes out of scope
  // The requester's exchange key goes in twice, once as the peer key for the shared secret and
  // once in its transcript place. The new device has to fill the four transcript keys by the same
  // roles, not by own and other, or the two codes will differ.
  auto agreed = derive_pair_key(PairKeyInput{exchange.secret(), *xpk, request.rid, keys.identity, requester,
                                             *xpk, exchange.public_key(), device_key});
  if (!agreed) return refuse(agreed.error().message, true);

  // The cleaned label is used for the description and the entry alike, so the name the user sees
  // is the one seal_grant later puts into the certificate.
  const std::string label = base::take_printable(request.device, kLabelChars);
  // Only the key is moved out of agreed; the code is copied, since the pasted road reads it again
  // below.
  state::PendingPairing entry{agreed->sas, label, requester, std::move(agreed->key), now, device_key};
  if (auto inserted = device.registry.insert(request.rid, std::move(entry), now); !inserted) {
    return std::unexpected(Refusal{inserted.error(), false});
  }

  Checked out;
  out.offer = encode_offer(Offer{kReplyVersion, request.rid, base::hex_encode(exchange.public_key())});
  out.description = base::Json::object();
  out.description["type"] = "request";
  out.description["rid"] = request.rid;
  out.description["device"] = label;
  out.description["name"] = base::take_printable(request.name, kNameChars);
  out.description["me"] = me;
  out.description["certOnly"] = request.v == kRequestVersion;
  // A pushed request's description leaves the code out, so whoever calls pair_approve for it must
  // get the code from somewhere other than this result.
  if (road == RequestRoad::Pasted) out.description["sas"] = agreed->sas;
  return out;
}

// Tells the requester no; a failure to send is of no consequence.
boost::asio::awaitable<void> send_deny(ApprovingDevice& device, crypto::PublicKey to, std::string rid) {
  // Being disconnected is no error here, which lets pair_approve and pair_reject call this without
  // checking first.
  if (!device.connection || device.connection->sender == nullptr) co_return;
  std::string json = encode_deny(Deny{kReplyVersion, std::move(rid)});
  auto sent = co_await device.connection->sender->send_direct(to, std::string(kDenyTypeUrl), std::move(json));
  (void)sent;
}

boost::asio::awaitable<std::expected<base::Json, Refusal>> check_and_offer(ApprovingDevice& device,
                                                                           Request request,
                                                                           crypto::PublicKey requester,
                                                                           RequestRoad road) {
  auto checked = check_and_register(device, request, requester, road);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // A successful check has already proved that the connection and its sender exist.
  PairSender* sender = device.connection->sender;
  auto sent = co_await sender->send_direct(requester, std::string(kOfferTypeUrl), std::move(checked->offer));
  if (!sent) co_return std::unexpected(Refusal{mesh_client::call_error_text(sent.error()), false});
  co_return std::move(checked->description);
}

std::string seed_hex(const crypto::SecretKey& seed) { return base::hex_encode(seed.view()); }

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// The sealed grant for the entry: a certificate (and the seed when admin) for version 2, the
// bare seed for version 1.
base::Result<base::Bytes> seal_grant(const state::PendingPairing& entry, const crypto::SecretKey& seed,
                                     bool admin) {
  // The legacy box holds the raw seed bytes with no JSON around them, so the admin flag has no
  // effect on this path.
  if (!entry.device_key) return pair_seal(entry.key, seed.view());
  const auto cert = vault::issue_device_cert(seed, *entry.device_key, entry.device_label, admin);
  GrantBody body{vault::device_cert_base64(cert), std::nullopt};
  if (admin) body.seed = seed_hex(seed);
  std::string json = encode_grant_body(body);
  // The hex seed exists in two places, the body and the JSON text made from it. The body's copy
  // goes as soon as it is encoded, and the JSON is wiped before the sealing result is returned, so
  // a failed seal leaves neither behind.
  if (body.seed) wipe_text(*body.seed);
  auto box = pair_seal(entry.key, base::as_bytes(json));
  wipe_text(json);
  return box;
}

}  // namespace pair_approval_detail

std::uint64_t wall_clock_ms() { return static_cast<std::uint64_t>(base::now_unix_millis()); }

boost::asio::awaitable<base::Result<base::Json>> migration_request_check(ApprovingDevice& device,
                                                                         Request request,
                                                                         crypto::PublicKey requester,
                                                                         RequestRoad road) {
  auto result = co_await pair_approval_detail::check_and_offer(device, std::move(request), requester, road);
  if (!result) co_return std::unexpected(std::move(result.error().error));
  co_return std::move(*result);
}

boost::asio::awaitable<std::optional<base::Json>> handle_pushed_request(ApprovingDevice& device,
                                                                        base::Bytes payload,
                                                                        crypto::PublicKey sender) {
  auto request = decode_request(payload);
  // A payload that does not decode yields no id to answer with, so it is dropped without a deny.
  if (!request) co_return std::nullopt;
  // Copied first, because the request is moved into the check and the id is still needed for a
  // deny.
  const std::string rid = request->rid;
  auto result = co_await pair_approval_detail::check_and_offer(device, std::move(*request), sender,
                                                               RequestRoad::Pushed);
  if (result) co_return std::move(*result);
  // The requester hears of a refusal only by a deny or its own time-out: the log says why.
  pair_approval_detail::kLog.info("pushed pairing request refused: " + result.error().error.message);
  // The id is tested again because the time check runs before the id check. An expired request
  // with a 100-byte id is refused with the deny flag set, and this keeps that id from being
  // echoed.
  if (result.error().answer_with_deny && pair_approval_detail::rid_valid(rid)) {
    co_await pair_approval_detail::send_deny(device, sender, rid);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<base::Result<base::Json>> pair_accept_ticket(ApprovingDevice& device,
                                                                    std::string ticket) {
  auto parsed = parse_migration_string(ticket);
  if (!parsed) co_return std::unexpected(parsed.error());
  // This key names both the party checked as requester and the address the offer is sent to.
  auto requester = vault::parse_hex32(parsed->eph);
  if (!requester) co_return base::fail(kMigrationFormatText, base::ErrorKind::Parse);
  co_return co_await migration_request_check(device, std::move(parsed->request), *requester,
                                             RequestRoad::Pasted);
}

boost::asio::awaitable<base::Status> pair_approve(ApprovingDevice& device, std::string rid, std::string sas,
                                                  std::optional<bool> admin) {
  using namespace pair_approval_detail;
  // Filled when the entry had run out of time; its peer is then the only record of whom to tell.
  std::optional<state::PendingPairing> expired;
  auto taken = device.registry.take_for_approval(rid, sas, device.now_ms(), &expired);
  if (!taken) {
    if (expired) co_await send_deny(device, expired->peer, rid);
    co_return std::unexpected(taken.error());
  }
  const state::PendingPairing& entry = *taken;
  // An absent choice means no admin rights. A legacy entry forces the flag to false whatever the
  // caller asked, since it has no device key to certify.
  const bool grant_admin = admin.value_or(false) && entry.device_key.has_value();

  // From here on the request is consumed; a failure tells the new device so it need not wait.
  base::Result<base::Bytes> box = base::fail(kNotConnectedText);
  // The box starts out as the not-connected error and each later step replaces it with its own
  // outcome, so the single test below covers a missing connection, a locked vault, an unreadable
  // seed and a failed seal.
  if (device.connection && device.connection->sender != nullptr) {
    auto vault_key = vault::unlocked_vault_key(device.vault_key);
    if (!vault_key) {
      box = std::unexpected(vault_key.error());
    } else {
      auto seed = vault::load_identity_seed(device.data_dir, *vault_key,
                                            base::hex_encode(device.connection->keys.identity));
      if (seed) {
        box = seal_grant(entry, *seed, grant_admin);
      } else {
        box = std::unexpected(seed.error());
      }
    }
  }
  if (!box) {
    co_await send_deny(device, entry.peer, rid);
    co_return std::unexpected(box.error());
  }

  std::string grant = encode_pair_grant(PairGrant{kReplyVersion, rid, std::move(*box)});
  // No second connection check is needed: the box holds a value only if a sender was found above,
  // and nothing has been awaited since.
  PairSender* sender = device.connection->sender;
  auto sent = co_await sender->send_direct(entry.peer, std::string(kGrantTypeUrl), std::move(grant));
  if (!sent) co_return std::unexpected(mesh_client::call_error_text(sent.error()));

  const char* event =
      !entry.device_key ? "pair:grant" : (grant_admin ? "pair:grant-admin" : "pair:grant-cert");
  // Written only after the send succeeded, so the log does not record a grant that failed to go
  // out.
  vault::audit_log_append(device.data_dir, event);
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> pair_reject(ApprovingDevice& device, std::string rid) {
  auto entry = device.registry.remove(rid);
  // An unknown id counts as success, so rejecting the same request twice does no harm and is
  // logged once.
  if (!entry) co_return base::Status{};
  co_await pair_approval_detail::send_deny(device, entry->peer, rid);
  vault::audit_log_append(device.data_dir, "pair:reject");
  co_return base::Status{};
}

}  // namespace app::pairing
