/*
 * Draws random bytes from libsodium, starting it first if needed. The byte string and the UUID are
 * both filled through random_fill.
 */
#include "crypto/random.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace crypto {

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

base::Bytes random_bytes(std::size_t count) {
  base::Bytes out(count);
  random_fill(out);
  return out;
}

std::string random_uuid_v4() {
  std::uint8_t bytes[16];
  random_fill(bytes);
  // The mask keeps the low four bits: 0xAB becomes 0x4B, so the 13th digit is 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps six random bits: 0xFF becomes 0xBF, so the 17th digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace crypto
