// Packet protection done where a batch of packets leaves rather than where it is written.
// Private to the p2p library.
//
// In a bulk transfer the strand spent about a third of its time sealing packets (the
// payload's AEAD and the header's mask, which QUIC takes from a sample of the sealed
// payload). While the QUIC library writes a short-header packet, the sealing steps are
// recorded instead: the payload stays plain and the header unmasked, and the exact
// bytes the library would have produced are made just before the packet leaves. A batch
// handed to the socket's sending thread is sealed there, while the strand writes the
// next one; any other batch is sealed at once on the strand, so a round trip never waits
// for another thread. Long-header packets (the handshake) are sealed as they are written.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace p2p::internal {

// What it guards: a key's life. A cipher state (a key) of the connection that recorded seals use.
// The QUIC library makes the states and lets go of them whenever it updates or drops a key, or the
// connection ends, in the middle of a write too. A state that seals not yet applied name is then
// owned by those seals: the last of them to be applied or dropped frees it, on whichever thread
// that is, so no seal ever uses a freed key, and the connection need not outlive its seals.
class SealKey {
 public:
  enum class Kind { Aead, HeaderMask };
  SealKey(Kind kind, void* native) : kind_(kind), native_(native) {}
  ~SealKey();
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;

  void* native() const { return native_; }
  ngtcp2_crypto_aead_ctx aead_ctx() const { return {native_}; }
  ngtcp2_crypto_cipher_ctx cipher_ctx() const { return {native_}; }

 private:
  Kind kind_;
  void* native_;
};

// The cipher states of one connection that seals have taken, on the connection's strand.
class SealKeys {
 public:
  // The shared form of the state `native`, made when a seal first takes it.
  std::shared_ptr<const SealKey> share(SealKey::Kind kind, void* native);
  // The QUIC library lets go of `native`: true when seals took it (it is freed with the last of
  // them), false when none ever did and the caller frees it.
  bool release(void* native);

 private:
  std::vector<std::shared_ptr<const SealKey>> shared_;  // a few: the current keys, an old one
};

// One packet's sealing steps, as the QUIC library gave them.
struct PendingSeal {
  std::uint32_t offset = 0;       // where the packet starts in its batch's buffer
  std::uint16_t header_len = 0;   // the header: the associated data, then the payload
  std::uint16_t payload_len = 0;  // plaintext bytes; the tag follows them
  std::uint16_t sample_offset = 0;
  std::uint8_t nonce_len = 0;
  std::array<std::uint8_t, 32> nonce{};
  ngtcp2_crypto_aead aead{};
  std::shared_ptr<const SealKey> aead_key;
  ngtcp2_crypto_cipher hp{};
  std::shared_ptr<const SealKey> hp_key;

  // Seals the packet at `buffer + offset` in place; false when the cipher failed.
  bool apply(std::uint8_t* buffer) const;
};

// What it guards: one thread at a time per cipher state (a state is not safe to use from two
// threads at once). It counts a connection's seals handed to another thread and not yet applied;
// the connection waits here before it seals a packet on its own strand with keys the sending
// thread may be using at that moment. It says nothing about a key's life (SealKey keeps that).
class SealTracker {
 public:
  void add();
  void done();
  // Returns once every seal handed over has been applied (or dropped with its batch).
  void wait_idle();

 private:
  std::mutex mutex_;  // guards the fields below it
  std::condition_variable idle_;
  std::uint32_t in_flight_ = 0;
  bool waiting_ = false;
};

// The seals of one batch, offsets into its buffer.
struct SealList {
  std::vector<PendingSeal> seals;
  std::shared_ptr<SealTracker> tracker;

  bool empty() const { return seals.empty(); }
  // Applies every seal; false when one failed (the batch must not leave). For the thread
  // the batch was handed to.
  bool apply(std::uint8_t* buffer) const;
  // The same on the connection's own strand: first waits until no batch of the connection
  // handed over is being sealed with the same keys (a batch to a relay, or one sent at once
  // while the sending thread still seals an earlier one).
  bool apply_here(std::uint8_t* buffer) const;
};

// Records the sealing steps of the packets the QUIC library writes on this thread while
// one is active (one per connection's write). The library's encrypt and header-mask
// callbacks (seal_encrypt, seal_hp_mask) consult it.
class SealRecorder {
 public:
  // `written`: where the seals of each packet go (a connection's, reused from write to write);
  // `keys`: the connection's cipher states that they take.
  SealRecorder(SealTracker& tracker, SealKeys& keys, std::vector<PendingSeal>& written);
  ~SealRecorder();
  SealRecorder(const SealRecorder&) = delete;
  SealRecorder& operator=(const SealRecorder&) = delete;

  // The next packet is written at `packet`.
  void begin(std::uint8_t* packet) { packet_ = packet; }
  // The seals of the packet just written, offsets from its start; emptied by the caller.
  std::vector<PendingSeal>& written() { return written_; }

  static SealRecorder* current();
  int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
              const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
              std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
              const std::uint8_t* sample);

 private:
  SealTracker& tracker_;
  SealKeys& keys_;
  std::vector<PendingSeal>& written_;
  SealRecorder* outer_ = nullptr;
  std::uint8_t* packet_ = nullptr;
  bool awaiting_mask_ = false;  // the last seal recorded still needs its header mask
};

// The QUIC library's encrypt and header-mask callbacks: they record while a SealRecorder
// is active on this thread, and seal at once otherwise.
int seal_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                 const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                 std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
int seal_hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                 const std::uint8_t* sample);

}  // namespace p2p::internal
