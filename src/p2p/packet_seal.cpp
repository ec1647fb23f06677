/*
 * Postpones the encryption of short-header QUIC packets so that it can run later, possibly on
 * another thread. While a SealRecorder is current on the thread, the two callbacks at the end of
 * the file go to it: encrypt() records the payload step and the following hp_mask() completes the
 * record. SealList then applies the records to the finished buffer. SealKeys keeps the key
 * contexts alive for records still pending, and SealTracker lets direct sealing wait until batches
 * handed over are done with those keys.
 */
#include "p2p/internal/packet_seal.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2p::internal {

namespace packet_seal_detail {

thread_local SealRecorder* t_current = nullptr;

// The first byte of a short header: the form bit clear; its low five bits are masked.
constexpr std::uint8_t kLongForm = 0x80;
constexpr std::uint8_t kShortMaskBits = 0x1f;
// The header mask's sample starts four bytes after the packet number's first byte.
constexpr std::size_t kSampleAfterPn = 4;

// The low two bits hold the length less one: a first byte of 0x41 means a packet number of two
// bytes. This holds only while the byte is unmasked.
std::size_t pn_length(std::uint8_t first) { return static_cast<std::size_t>(first & 0x03) + 1; }

}  // namespace packet_seal_detail

// Owns the native handle and frees it when the last holder, SealKeys or a pending seal, lets go.
// The kind must match the handle, as it picks the deleter.
SealKey::~SealKey() {
  // The crypto library's own deleters, as the connection's callbacks call them; they use
  // nothing of a connection.
  if (kind_ == Kind::Aead) {
    ngtcp2_crypto_aead_ctx ctx{native_};
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(nullptr, &ctx, nullptr);
  } else {
    ngtcp2_crypto_cipher_ctx ctx{native_};
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb(nullptr, &ctx, nullptr);
  }
}

// One handle must have one SealKey, or it would be freed twice, so a known handle returns the
// existing owner.
std::shared_ptr<const SealKey> SealKeys::share(SealKey::Kind kind, void* native) {
  for (const auto& key : shared_) {
    if (key->native() == native) return key;
  }
  return shared_.emplace_back(std::make_shared<const SealKey>(kind, native));
}

// Drops this list's share only; pending seals that hold the key keep the handle alive. False means
// the handle was not shared, so nothing here owns it.
bool SealKeys::release(void* native) {
  const auto it = std::ranges::find(shared_, native, &SealKey::native);
  if (it == shared_.end()) return false;
  shared_.erase(it);
  return true;
}

// Encryption must come first, because the header mask is computed from a sample of the encrypted
// payload. The header is authenticated in its unmasked form. Running this twice on one packet
// would encrypt it twice.
bool PendingSeal::apply(std::uint8_t* buffer) const {
  using namespace packet_seal_detail;
  // A seal without hp_key is one whose hp_mask() step was not recorded.
  if (!aead_key || !hp_key) return false;
  std::uint8_t* packet = buffer + offset;
  std::uint8_t* payload = packet + header_len;
  const ngtcp2_crypto_aead_ctx aead_ctx = aead_key->aead_ctx();
  if (ngtcp2_crypto_encrypt(payload, &aead, &aead_ctx, payload, payload_len, nonce.data(), nonce_len, packet,
                            header_len) != 0) {
    return false;
  }
  std::uint8_t mask[NGTCP2_HP_SAMPLELEN];
  const ngtcp2_crypto_cipher_ctx hp_ctx = hp_key->cipher_ctx();
  if (ngtcp2_crypto_hp_mask(mask, &hp, &hp_ctx, packet + sample_offset) != 0) return false;
  // The packet number's length is read before the first byte is masked.
  const std::size_t pn_len = pn_length(packet[0]);
  // For a header of 11 bytes (1 first byte, 8 of connection id, 2 of packet number) the sample
  // starts at 13, so the packet number is at 13 - 4 = 9, and bytes 9 and 10 are masked with
  // mask[1] and mask[2].
  std::uint8_t* pn = packet + sample_offset - kSampleAfterPn;
  packet[0] ^= static_cast<std::uint8_t>(mask[0] & kShortMaskBits);
  for (std::size_t i = 0; i < pn_len; ++i) pn[i] ^= mask[i + 1];
  return true;
}

void SealTracker::add() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void SealTracker::done() {
  std::lock_guard lock(mutex_);
  // Notifying under the lock keeps the waiter inside wait_idle() until this call has finished with
  // idle_.
  if (--in_flight_ == 0 && waiting_) idle_.notify_all();
}

void SealTracker::wait_idle() {
  std::unique_lock lock(mutex_);
  if (in_flight_ == 0) return;
  waiting_ = true;
  idle_.wait(lock, [this] { return in_flight_ == 0; });
  waiting_ = false;
}

// Stops at the first failure, leaving the earlier packets already sealed, so the same buffer
// cannot simply be tried again.
bool SealList::apply(std::uint8_t* buffer) const {
  for (const auto& seal : seals) {
    if (!seal.apply(buffer)) return false;
  }
  return true;
}

bool SealList::apply_here(std::uint8_t* buffer) const {
  if (seals.empty()) return true;
  // Batches handed over earlier may still be using the same key contexts on another thread.
  if (tracker) tracker->wait_idle();
  return apply(buffer);
}

// Recorders nest per thread like a stack. `written` is emptied here and must outlive the recorder,
// which keeps a reference to it.
SealRecorder::SealRecorder(SealTracker& tracker, SealKeys& keys, std::vector<PendingSeal>& written)
    : tracker_(tracker), keys_(keys), written_(written), outer_(packet_seal_detail::t_current) {
  written_.clear();
  packet_seal_detail::t_current = this;
}

SealRecorder::~SealRecorder() { packet_seal_detail::t_current = outer_; }

SealRecorder* SealRecorder::current() { return packet_seal_detail::t_current; }

int SealRecorder::encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                          const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
                          std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
                          const std::uint8_t* aad, std::size_t aadlen) {
  using namespace packet_seal_detail;
  const bool short_header = aadlen > 0 && (aad[0] & kLongForm) == 0;
  // Recorded: a short-header packet sealed in place right after its header, within the
  // packet being written.
  PendingSeal seal;
  // Later sealing works in place from 16-bit lengths and a 32-bit offset, so the payload must
  // follow its header directly and each size must fit its field. A second encryption before the
  // mask call is not recorded either, since the mask would belong to the wrong seal.
  const bool deferrable = short_header && !awaiting_mask_ && packet_ != nullptr && dest == plaintext &&
                          plaintext == aad + aadlen && aad >= packet_ && noncelen <= seal.nonce.size() &&
                          aadlen <= UINT16_MAX && plaintextlen <= UINT16_MAX &&
                          static_cast<std::size_t>(aad - packet_) <= UINT32_MAX;
  if (!deferrable) {
    // Sealed here, with keys that another thread may be using for this connection's
    // batches handed over: those are done first.
    if (short_header) tracker_.wait_idle();
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad,
                                    aadlen);
  }
  // Counted from the start of the data being written. A packet that follows 100 bytes there gets
  // offset 100; when PacketBatch adds it at 1200 in its buffer, the offset becomes 1300.
  seal.offset = static_cast<std::uint32_t>(aad - packet_);
  seal.header_len = static_cast<std::uint16_t>(aadlen);
  seal.payload_len = static_cast<std::uint16_t>(plaintextlen);
  seal.nonce_len = static_cast<std::uint8_t>(noncelen);
  // The nonce is copied because the caller's pointer need not stay valid after this call.
  std::memcpy(seal.nonce.data(), nonce, noncelen);
  seal.aead = *aead;
  seal.aead_key = keys_.share(SealKey::Kind::Aead, aead_ctx->native_handle);
  written_.push_back(std::move(seal));
  // The payload is still plain text although success is returned, so the buffer must not be sent
  // before the seal is applied.
  awaiting_mask_ = true;
  return 0;
}

int SealRecorder::hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                          const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample) {
  using namespace packet_seal_detail;
  if (!awaiting_mask_) return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  awaiting_mask_ = false;
  PendingSeal& seal = written_.back();
  std::uint8_t* packet = packet_ + seal.offset;
  // End of the packet once sealed, tag included: 11 bytes of header, 100 of payload and 16 of
  // overhead give 127. The sample must end by there, and the packet number must lie inside the
  // header.
  const std::size_t sealed_end = std::size_t{seal.header_len} + seal.payload_len + seal.aead.max_overhead;
  const std::size_t pn_len = pn_length(packet[0]);
  const bool in_packet =
      sample >= packet + kSampleAfterPn + 1 &&
      static_cast<std::size_t>(sample - packet) + NGTCP2_HP_SAMPLELEN <= sealed_end &&
      static_cast<std::size_t>(sample - packet) - kSampleAfterPn + pn_len <= seal.header_len;
  if (!in_packet) {
    // Not the layout the steps are recorded for: the payload is sealed now, and the mask
    // taken from it as the library asked.
    const PendingSeal now = std::move(seal);
    // The record is moved out before the pop, which leaves the reference `seal` dangling.
    written_.pop_back();
    tracker_.wait_idle();
    std::uint8_t* payload = packet + now.header_len;
    const ngtcp2_crypto_aead_ctx aead_ctx = now.aead_key->aead_ctx();
    if (ngtcp2_crypto_encrypt(payload, &now.aead, &aead_ctx, payload, now.payload_len, now.nonce.data(),
                              now.nonce_len, packet, now.header_len) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  }
  seal.hp = *hp;
  // With this key the record is complete and PendingSeal::apply() will accept it.
  seal.hp_key = keys_.share(SealKey::Kind::HeaderMask, hp_ctx->native_handle);
  seal.sample_offset = static_cast<std::uint16_t>(sample - packet);
  // A mask of zeros leaves the header as written; the real one is applied with the payload.
  std::memset(dest, 0, NGTCP2_HP_MASKLEN);
  return 0;
}

// Without a recorder on this thread the packet is sealed at once by the library's own callback.
int seal_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                 const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                 std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  if (SealRecorder* recorder = SealRecorder::current()) {
    return recorder->encrypt(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad,
                                  aadlen);
}

// Has to be used together with seal_encrypt: a recorded payload gets its mask key and sample
// position from this call.
int seal_hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                 const std::uint8_t* sample) {
  if (SealRecorder* recorder = SealRecorder::current()) return recorder->hp_mask(dest, hp, hp_ctx, sample);
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

}  // namespace p2p::internal
