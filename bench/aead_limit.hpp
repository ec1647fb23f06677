// What one core encrypts with AES-256-GCM in packets of a network path's size: the
// bound a QUIC sender on one thread cannot pass, measured on this machine in the same
// run as the figures it is set against.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace p2p_echo {

// Packets of this many bytes leave on a network path (as path MTU discovery finds them).
inline constexpr std::size_t kNetworkPacket = 1452;

// MiB/s of AES-256-GCM sealing `packet`-byte payloads one after the other on this
// thread, for about `seconds`; 0 when the cipher is not to be had.
inline double aes_gcm_mib_s(std::size_t packet = kNetworkPacket, double seconds = 0.3) {
  std::array<std::uint8_t, 32> key_bytes{};
  for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  gnutls_datum_t key{key_bytes.data(), static_cast<unsigned>(key_bytes.size())};
  gnutls_aead_cipher_hd_t cipher = nullptr;
  if (gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_256_GCM, &key) < 0) return 0;
  constexpr std::size_t kTag = 16;
  std::vector<std::uint8_t> plain(packet, 0x5a), sealed(packet + kTag);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> header{};  // as much as a short header's associated data
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t packets = 0;
  auto now = start;
  do {
    for (int i = 0; i < 256; ++i) {
      nonce[11] = static_cast<std::uint8_t>(packets);
      nonce[10] = static_cast<std::uint8_t>(packets >> 8);
      std::size_t out_len = sealed.size();
      gnutls_aead_cipher_encrypt(cipher, nonce.data(), nonce.size(), header.data(), header.size(), kTag,
                                 plain.data(), plain.size(), sealed.data(), &out_len);
      ++packets;
    }
    now = Clock::now();
  } while (now < until);
  gnutls_aead_cipher_deinit(cipher);
  const double elapsed = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(packets * packet) / (1024.0 * 1024.0) / elapsed;
}

// The best of a few short measurements: the machine's other work only ever slows one.
inline double aes_gcm_limit_mib_s(int tries = 3) {
  double best = 0;
  for (int i = 0; i < tries; ++i) best = std::max(best, aes_gcm_mib_s());
  return best;
}

}  // namespace p2p_echo
