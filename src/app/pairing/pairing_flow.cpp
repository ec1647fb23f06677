/*
 * Carries an outgoing pairing from the first reply to its end. pairing_flow waits on the inbox and
 * passes frames to handle_pairing_frame, which finds the record by rid under the slot's lock and
 * picks the offer, grant or denial handler. The typed code reaches the same record, under the same
 * lock, through confirm_pairing_code. A grant is opened only once the record has a peer and a key.
 * Handlers return a FlowStep, whose event is emitted after the lock is released.
 */
#include "app/pairing/pairing_flow.hpp"
#include "base/text_filters.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/pairing/pair_key.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/signed_payload.hpp"

namespace app::pairing {

namespace pairing_flow_detail {

constexpr std::size_t kMaxOfferCandidates = 4;

base::Json event_of(std::string_view type, const std::string& rid) {
  base::Json event = base::Json::object();
  event["type"] = type;
  event["rid"] = rid;
  return event;
}

std::string text_of(const base::Json& event) { return base::write_json_value(event); }

FlowStep wait() { return FlowStep{FlowNext::Wait, std::nullopt}; }
FlowStep end_silently() { return FlowStep{FlowNext::End, std::nullopt}; }

// The pairing fails: the record is released and the user told why. `rid` is taken by value: the
// record that holds it goes first.
FlowStep fail(state::OutgoingPairingSlot::Access& access, std::string rid, std::string text) {
  access.release();
  base::Json event = event_of("failed", rid);
  event["error"] = std::move(text);
  return FlowStep{FlowNext::End, text_of(event)};
}

// The size test must come first, since std::equal reads key.size() bytes from `bytes`. The cast
// matters where char is signed: key byte 200 sits in the string as -56 and would compare unequal
// without it.
bool same_bytes(const std::string& bytes, const crypto::PublicKey& key) {
  return bytes.size() == key.size() &&
         std::equal(key.begin(), key.end(), bytes.begin(),
                    [](std::uint8_t k, char b) { return k == static_cast<std::uint8_t>(b); });
}

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// With a known peer, the first valid offer from it settles the key at once and the event carries
// the code to show. Without one, the offer only joins the candidates, one per sender, and the
// event leaves the code out, because the user has to read it on the approving device.
FlowStep on_offer(state::OutgoingPairingSlot::Access& access, state::OutgoingPairing& p,
                  const PairFrame& frame) {
  auto offer = decode_offer(frame.value);
  if (!offer || offer->rid != p.rid || p.key) return wait();
  if (p.peer && frame.sender != *p.peer) return wait();
  const bool pasted_road = !p.peer;
  if (pasted_road) {
    const bool known = std::any_of(p.candidates.begin(), p.candidates.end(),
                                   [&](const state::OfferCandidate& c) { return c.sender == frame.sender; });
    if (known || p.candidates.size() >= kMaxOfferCandidates) return wait();
  }
  auto xpk = vault::parse_hex32(offer->xpk);
  // An offer nobody vouched for yet cannot end the pairing: on the pasted road it is dropped.
  if (!xpk) return pasted_road ? wait() : fail(access, p.rid, xpk.error().message);
  auto agreed = derive_pair_key(PairKeyInput{p.exchange_secret, *xpk, p.rid, frame.sender, p.identity_key,
                                             p.exchange_public, *xpk, p.device_key});
  if (!agreed) return pasted_road ? wait() : fail(access, p.rid, agreed.error().message);
  if (pasted_road) {
    p.candidates.push_back(state::OfferCandidate{frame.sender, std::move(agreed->key), agreed->sas, {}});
    return FlowStep{FlowNext::Wait, text_of(event_of("offer", p.rid))};
  }
  p.key = std::move(agreed->key);
  base::Json event = event_of("sas", p.rid);
  event["sas"] = agreed->sas;
  return FlowStep{FlowNext::Wait, text_of(event)};
}

// Stores the seed as the identity's seed file, after checking that it is the sender's.
base::Status store_granted_seed(const FlowContext& ctx, const crypto::SecretKey& vault_key,
                                const crypto::SecretKey& seed, const crypto::PublicKey& sender) {
  if (crypto::Ed25519KeyPair::from_seed(seed).public_key() != sender) {
    return base::fail(kSeedMismatchText, base::ErrorKind::InvalidInput);
  }
  auto dir = vault::identities_dir(ctx.data_dir);
  if (!dir) return std::unexpected(dir.error());
  return vault::store_identity_seed(vault_key, *dir, seed.view());
}

// Opens the grant that the confirmed peer sent and stores what it carries.
FlowStep open_grant(FlowContext& ctx, state::OutgoingPairingSlot::Access& access, state::OutgoingPairing& p,
                    const crypto::PublicKey& sender, const base::Bytes& box) {
  // On the push road the peer is known from the start, so its grant can come before its offer.
  // There is no key yet in that case, and the pairing fails instead of waiting.
  if (!p.key) return fail(access, p.rid, kNotCheckedText);
  auto plain = pair_open(*p.key, box);
  if (!plain) return fail(access, p.rid, plain.error().message);
  // Both forms of grant end in a write that needs the vault key, so a locked vault ends the
  // pairing here, with the plaintext wiped first.
  auto vault_key = vault::unlocked_vault_key(ctx.vault_key);
  if (!vault_key) {
    crypto::wipe(*plain);
    return fail(access, p.rid, vault_key.error().message);
  }
  const std::string user = base::hex_encode(sender);

  std::optional<crypto::SecretKey> seed;
  // A plaintext of exactly kKeySize bytes is the bare seed, and no device file is written for it.
  // Other lengths are decoded as a body with a certificate and perhaps a seed.
  if (plain->size() == crypto::kKeySize) {
    seed = crypto::SecretKey::from_bytes(*plain);
    crypto::wipe(*plain);
  } else {
    auto body = decode_grant_body(*plain);
    crypto::wipe(*plain);
    if (!body) return fail(access, p.rid, kGrantFormatText);
    std::optional<std::string> seed_text = std::move(body->seed);
    auto cert = vault::parse_device_cert(body->cert);
    if (!cert) return fail(access, p.rid, cert.error().message);
    // A valid signature does not show that the certificate is meant for this pairing. The next
    // test ties it to both ends: its account must be the frame's sender and its device must be
    // this record's device key.
    if (!mesh::verify_device_cert(*cert)) return fail(access, p.rid, kCertInvalidText);
    if (!same_bytes(cert->account(), sender) || !same_bytes(cert->device(), p.device_key)) {
      return fail(access, p.rid, kCertMismatchText);
    }
    if (!seed_text && cert->role() == "admin") return fail(access, p.rid, kAdminWithoutSeedText);
    vault::DeviceRecord record{p.device_secret, std::move(*cert)};
    // The device file is written before the seed is parsed and stored, so the failures below have
    // to undo it: they remove the device file before the pairing fails.
    if (auto written = vault::write_device_file(ctx.data_dir, *vault_key, user, record); !written) {
      if (seed_text) wipe_text(*seed_text);
      return fail(access, p.rid, written.error().message);
    }
    if (seed_text) {
      auto bytes = vault::parse_hex32(*seed_text);
      wipe_text(*seed_text);
      if (!bytes) {
        vault::remove_device_file(ctx.data_dir, user);
        return fail(access, p.rid, kSeedFormatText);
      }
      seed = crypto::SecretKey(*bytes);
      crypto::wipe(*bytes);
    }
  }
  if (seed) {
    if (auto stored = store_granted_seed(ctx, *vault_key, *seed, sender); !stored) {
      vault::remove_device_file(ctx.data_dir, user);
      return fail(access, p.rid, stored.error().message);
    }
  }

  vault::audit_log_append(ctx.data_dir, "pair:received");
  base::Json event = event_of("done", p.rid);
  event["user"] = user;
  event["name"] = p.name;
  // Asked of the disk after the writes, so it tells what this device now holds and not what the
  // grant claimed. The record's name and rid are read before release(), because the record is gone
  // after it.
  event["admin"] = vault::has_identity_seed(ctx.data_dir, user);
  access.release();
  return FlowStep{FlowNext::End, text_of(event)};
}

FlowStep on_grant(FlowContext& ctx, state::OutgoingPairingSlot::Access& access, state::OutgoingPairing& p,
                  const PairFrame& frame) {
  auto grant = decode_pair_grant(frame.value);
  if (!grant || grant->rid != p.rid) return wait();
  if (!p.peer) {
    // The migration-string road before the code was typed: the approving user may well click
    // "允许" first. The grant of a device that made an offer is kept, unopened, until the user
    // confirms that device's code; only its first grant counts.
    auto offered = std::find_if(p.candidates.begin(), p.candidates.end(),
                                [&](const state::OfferCandidate& c) { return c.sender == frame.sender; });
    if (offered != p.candidates.end() && offered->grant.empty()) offered->grant = std::move(grant->ct);
    return wait();
  }
  if (frame.sender != *p.peer) return wait();
  FlowStep step = open_grant(ctx, access, p, frame.sender, grant->ct);
  crypto::wipe(grant->ct);
  return step;
}

// Forgets the offers whose devices already sent their grant: they cannot send another, so after a
// wrong code nothing can come of them. Answers whether any went.
bool drop_granted_candidates(state::OutgoingPairing& p) {
  bool dropped = false;
  for (auto it = p.candidates.begin(); it != p.candidates.end();) {
    if (it->grant.empty()) {
      ++it;
      continue;
    }
    crypto::wipe(it->grant);
    it = p.candidates.erase(it);  // its pairing key wipes itself
    dropped = true;
  }
  return dropped;
}

// `answer` goes back to whoever typed the code and `step` to the event sink. They can differ: a
// right code whose early grant cannot be opened answers success and emits "failed".
struct Confirmation {
  base::Status answer;
  FlowStep step;
};

Confirmation confirm_under_lock(FlowContext& ctx, const std::string& rid, std::string_view typed) {
  auto access = ctx.slot.lock();
  state::OutgoingPairing* p = access.find(rid);
  if (p == nullptr) return {base::fail(state::kRequestGoneText, base::ErrorKind::NotFound), wait()};
  const auto mismatch = [] { return base::fail(state::kSasMismatchText, base::ErrorKind::InvalidInput); };
  // A key already set means the push road took an offer or a code was confirmed before, so no code
  // is awaited and the key stays as it is.
  if (p->key) return {mismatch(), wait()};
  const std::string digits = base::keep_ascii_digits(typed);
  auto match = std::find_if(p->candidates.begin(), p->candidates.end(), [&](const state::OfferCandidate& c) {
    return base::keep_ascii_digits(c.sas) == digits;
  });
  // The drop must run before the test for empty. With two offers held, one of them with a grant, a
  // wrong code removes that one and the pairing waits on. If no offer has come yet, nothing is
  // dropped, so an early guess does not end the pairing.
  if (match == p->candidates.end()) {
    // With every offer gone, nothing is left to wait for: the user starts again.
    if (drop_granted_candidates(*p) && p->candidates.empty()) {
      return {mismatch(), fail(access, rid, state::kSasMismatchText)};
    }
    return {mismatch(), wait()};
  }
  // The sender, key and grant are taken out of the match before clear() destroys the element it
  // points at.
  const crypto::PublicKey sender = match->sender;
  p->peer = sender;
  p->key = std::move(match->key);
  base::Bytes early = std::move(match->grant);
  for (auto& candidate : p->candidates) {
    crypto::wipe(candidate.key.writable());
    crypto::wipe(candidate.grant);
  }
  p->candidates.clear();
  // Without an early grant the pairing waits on: on_grant now finds `peer` set and opens the grant
  // when it arrives.
  if (early.empty()) return {base::Status{}, wait()};
  FlowStep step = open_grant(ctx, access, *p, sender, early);
  crypto::wipe(early);
  return {base::Status{}, std::move(step)};
}

// A denial counts only from the settled peer. On the pasted road it is ignored until the code is
// confirmed, as no sender is vouched for before that.
FlowStep on_deny(state::OutgoingPairingSlot::Access& access, state::OutgoingPairing& p,
                 const PairFrame& frame) {
  auto deny = decode_deny(frame.value);
  if (!deny || deny->rid != p.rid || !p.peer || frame.sender != *p.peer) return wait();
  base::Json event = event_of("denied", p.rid);
  access.release();
  return FlowStep{FlowNext::End, text_of(event)};
}

}  // namespace pairing_flow_detail

// The sender's length is tested before the copy, because std::copy writes into an array of fixed
// size.
std::optional<PairFrame> pair_frame_of(const mesh::Gram& gram) {
  if (!gram.has_payload() || gram.sender().size() != crypto::kKeySize) return std::nullopt;
  PairFrame frame;
  std::copy(gram.sender().begin(), gram.sender().end(), frame.sender.begin());
  frame.type_url = gram.payload().type_url();
  frame.value = base::to_bytes(gram.payload().value());
  return frame;
}

FlowStep handle_pairing_frame(FlowContext& ctx, const std::string& rid, const PairFrame& frame) {
  using namespace pairing_flow_detail;
  auto access = ctx.slot.lock();
  state::OutgoingPairing* p = access.find(rid);
  if (p == nullptr) return end_silently();
  if (frame.type_url == kOfferTypeUrl) return on_offer(access, *p, frame);
  if (frame.type_url == kGrantTypeUrl) return on_grant(ctx, access, *p, frame);
  if (frame.type_url == kDenyTypeUrl) return on_deny(access, *p, frame);
  return wait();
}

base::Status confirm_pairing_code(FlowContext& ctx, const std::string& rid, std::string_view typed,
                                  PairEventSink& events) {
  auto confirmation = pairing_flow_detail::confirm_under_lock(ctx, rid, typed);
  // The lock went when confirm_under_lock returned, so the sink is called without it. If an early
  // grant ended the pairing here, the waiting task finds the record gone at its next frame or at
  // the deadline, and ends without an event.
  if (confirmation.step.event) events.emit_pair_event(*confirmation.step.event);
  return confirmation.answer;
}

boost::asio::awaitable<void> pairing_flow(FlowContext ctx, std::string rid,
                                          mesh_client::QueueReceiver<mesh::Gram> inbox,
                                          std::shared_ptr<void> connection, PairEventSink& sink,
                                          std::chrono::steady_clock::duration limit) {
  // The deadline is fixed once and each wait gets what is left, so frames do not extend it: with a
  // limit of 300 s, a frame at 120 s leaves 180 s. The floor of zero prevents a negative wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto next = co_await base::with_timeout(inbox.next(), left);
    if (!next) {
      // take() both tests for the record and removes it, so "expired" is sent only if the pairing
      // was still pending. Other inbox errors end the task without an event.
      if (next.error().kind == base::ErrorKind::Timeout && ctx.slot.take(rid)) {
        sink.emit_pair_event(pairing_flow_detail::text_of(pairing_flow_detail::event_of("expired", rid)));
      }
      break;
    }
    if (!next->has_value()) break;  // the inbox closed
    const auto frame = pair_frame_of(**next);
    if (!frame) continue;
    FlowStep step = handle_pairing_frame(ctx, rid, *frame);
    if (step.event) sink.emit_pair_event(*step.event);
    if (step.next == FlowNext::End) break;
  }
  connection.reset();
}

}  // namespace app::pairing
