/*
 * Derives the pairing key and short code, and seals and opens boxes under that key.
 * derive_pair_key hashes the transcript, mixes it with the X25519 shared secret through
 * hmac_sha256, and expands the result twice with different labels, so the code is not a part of
 * the key. Two devices agree only if they fill in the transcript fields identically; a differing
 * field changes both the key and the code.
 */
#include "app/pairing/pair_key.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/seal.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x25519.hpp"

namespace app::pairing {

namespace pair_key_detail {

constexpr std::size_t kHmacBlockSize = 64;
constexpr std::string_view kTranscriptTag = "quorvel-pair-v1";
constexpr std::uint32_t kSasModulus = 1000000;

void append(base::Bytes& out, base::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool all_zero(base::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace pair_key_detail

crypto::SecretKey hmac_sha256(base::ByteView key, base::ByteView message) {
  using namespace pair_key_detail;
  // Starts zeroed, which supplies the padding: a 32-byte key fills half the block and zeros the
  // rest, while a 65-byte key is first hashed down to 32.
  std::array<std::uint8_t, kHmacBlockSize> block{};
  if (key.size() > kHmacBlockSize) {
    const auto digest = crypto::sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  base::Bytes inner(kHmacBlockSize);
  for (std::size_t i = 0; i < kHmacBlockSize; ++i) inner[i] = block[i] ^ 0x36;
  append(inner, message);
  auto inner_digest = crypto::sha256(inner);
  crypto::wipe(inner);

  base::Bytes outer(kHmacBlockSize);
  for (std::size_t i = 0; i < kHmacBlockSize; ++i) outer[i] = block[i] ^ 0x5c;
  append(outer, inner_digest);
  auto outer_digest = crypto::sha256(outer);
  crypto::SecretKey mac(outer_digest);

  // The block holds the key itself and the digests depend on it, so they are wiped once the result
  // is copied into mac.
  crypto::wipe(block);
  crypto::wipe(inner_digest);
  crypto::wipe(outer);
  crypto::wipe(outer_digest);
  return mac;
}

void hkdf_expand(crypto::KeyView prk, std::string_view info, std::span<std::uint8_t> out) {
  // One block (T(1) = HMAC(PRK, info || 0x01)) covers every length this agreement asks for.
  base::Bytes message = base::to_bytes(info);
  message.push_back(0x01);
  const crypto::SecretKey t1 = hmac_sha256(prk, message);
  // Longer requests are not refused: bytes of out beyond the first 32 would stay as they were.
  const std::size_t n = std::min(out.size(), crypto::kKeySize);
  std::memcpy(out.data(), t1.view().data(), n);
}

std::string format_sas(std::uint32_t n) {
  char text[8];
  // The remainder keeps the text at seven characters and the zeros are kept: 42007 gives "042
  // 007".
  const unsigned value = n % pair_key_detail::kSasModulus;
  std::snprintf(text, sizeof text, "%03u %03u", value / 1000, value % 1000);
  return std::string(text, 7);
}

base::Result<PairKey> derive_pair_key(const PairKeyInput& input) {
  using namespace pair_key_detail;
  const auto own = crypto::X25519KeyPair::from_secret(input.own_secret);
  auto shared = own.shared_secret(input.peer_public);
  if (!shared) return std::unexpected(shared.error());
  // A low-order peer key can force a shared secret of zeros, which would make the result
  // predictable from public values.
  if (all_zero(shared->view())) return base::fail(crypto::kLowOrderKeyText, base::ErrorKind::InvalidInput);

  // The order and the tag are part of the protocol, and changing either breaks agreement with
  // devices that use the present form.
  base::Bytes transcript = base::to_bytes(kTranscriptTag);
  append(transcript, base::as_bytes(input.rid));
  append(transcript, input.a);
  append(transcript, input.b);
  append(transcript, input.c);
  append(transcript, input.d);
  if (input.device_key) {
    append(transcript, base::as_bytes("dk"));
    append(transcript, *input.device_key);
  }
  auto h = crypto::sha256(transcript);
  // The transcript hash takes the HMAC key's place, as the salt does in HKDF-Extract, and the
  // shared secret is the message.
  const crypto::SecretKey prk = hmac_sha256(h, shared->view());
  crypto::wipe(h);

  PairKey out;
  hkdf_expand(prk, "key", out.key.writable());
  std::array<std::uint8_t, 4> c{};
  hkdf_expand(prk, "sas", c);
  // Read big-endian so both sides get the same number: bytes 00 0F 42 41 make 1000001, which
  // becomes "000 001".
  const std::uint32_t n = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                          (std::uint32_t{c[2]} << 8) | std::uint32_t{c[3]};
  crypto::wipe(c);
  out.sas = format_sas(n % kSasModulus);
  return out;
}

base::Result<base::Bytes> pair_seal(crypto::KeyView key, base::ByteView plaintext) {
  auto box = crypto::seal(key, plaintext);
  if (!box) return base::fail(crypto::kSealFailedText);
  return box;
}

base::Result<base::Bytes> pair_open(crypto::KeyView key, base::ByteView box) {
  // A box too short to hold the nonce gets its own error before the cipher is tried.
  if (box.size() < crypto::kSealNonceSize)
    return base::fail(crypto::kBoxTooShortText, base::ErrorKind::Parse);
  auto plain = crypto::open(key, box);
  if (!plain) return base::fail(kOpenFailedText, base::ErrorKind::Parse);
  return plain;
}

}  // namespace app::pairing
