#include "app/state/entity_id.hpp"

#include <cstddef>
#include <cstdint>

#include "crypto/ed25519.hpp"

namespace app::state {
namespace entity_id_detail {

// The code point of the UTF-8 sequence at `pos` and its length; a malformed byte counts as a
// one-byte non-space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (need == 0 || pos + need > text.size()) return 0xFFFD;
  char32_t cp = b0 & (0x3F >> (need - 1));
  for (std::size_t i = 1; i < need; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  len = need;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the last code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view text, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80 && end - pos < 4) --pos;
  return pos;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_start(text, end);
    std::size_t len = 0;
    const char32_t cp = decode_at(text, start, len);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace entity_id_detail

base::Result<crypto::PublicKey> parse_entity_id(std::string_view text) {
  namespace d = entity_id_detail;
  const std::string_view digits = d::trim(text);
  if (digits.size() != 2 * crypto::kKeySize)
    return base::fail(kEntityIdLengthText, base::ErrorKind::InvalidInput);
  crypto::PublicKey out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = d::hex_value(digits[2 * i]);
    const int lo = d::hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::fail(kEntityIdHexText, base::ErrorKind::InvalidInput);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

crypto::PublicKey secret_to_public(const crypto::SecretKey& secret) {
  // The pair's own seed copy wipes itself when the pair goes away.
  const auto pair = crypto::Ed25519KeyPair::from_seed(secret.view());
  return pair.public_key();
}

}  // namespace app::state
