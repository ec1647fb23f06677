/*
 * Converts bytes to hex or base64 text and back. Both base64 forms share one encoder and one
 * decoder and differ in the alphabet, its reverse table and the padding. The standard decoder
 * strips the padding before it calls the shared one, while the URL form passes its text on
 * unchanged, so a "=" there fails the table lookup. Decoders return no partial output: the first
 * bad character ends them with a Parse error.
 */
#include "base/encoding.hpp"

#include <array>
#include <cstdint>

namespace base::encoding_detail {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each byte to its 6-bit value; bytes outside the alphabet keep kInvalid, which lies above
// the highest value, 63. Built at compile time.
constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandardAlphabet);
constexpr auto kUrlReverse = reverse_table(kUrlAlphabet);

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each group of three bytes, a partial group included: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" gives 19, 22, 5,
    // 46, hence "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero bits: "M" alone gives indexes 19 and 16, hence "TQ", plus "=="
  // when padded.
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::unexpected<Error> base64_error() { return fail("base64 文本无效", ErrorKind::Parse); }

// `data` holds the characters without padding; its length mod 4 is never 1.
Result<Bytes> decode_unpadded(std::string_view data, const std::array<std::uint8_t, 256>& reverse) {
  // One leftover character carries only 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return base64_error();
  Bytes out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    const std::uint8_t v = reverse[static_cast<unsigned char>(c)];
    if (v == kInvalid) return base64_error();
    // Older bits may shift out at the top: at most 12 are still unread here, far below 32.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Bits left over from the last character must be zero, so each text has one byte string.
  if ((acc & ((1u << bits) - 1)) != 0) return base64_error();
  // For example "TQ" leaves four zero bits and decodes to "M", while "TR" leaves 0001 and has been
  // refused.
  return out;
}

}  // namespace base::encoding_detail

namespace base {

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += encoding_detail::kHexDigits[b >> 4];
    out += encoding_detail::kHexDigits[b & 15];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("十六进制文本长度必须为偶数", ErrorKind::Parse);
  Bytes out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps text[i + 1] in range.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = encoding_detail::hex_value(text[i]);
    const int lo = encoding_detail::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("十六进制文本含有非法字符", ErrorKind::Parse);
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(ByteView bytes) {
  return encoding_detail::encode(bytes, encoding_detail::kStandardAlphabet, true);
}

Result<Bytes> base64_decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return encoding_detail::base64_error();
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third "=" (or "=" anywhere else) is not an alphabet character and fails below.
  return encoding_detail::decode_unpadded(text.substr(0, text.size() - padding),
                                          encoding_detail::kStandardReverse);
}

std::string base64url_encode(ByteView bytes) {
  return encoding_detail::encode(bytes, encoding_detail::kUrlAlphabet, false);
}

Result<Bytes> base64url_decode(std::string_view text) {
  return encoding_detail::decode_unpadded(text, encoding_detail::kUrlReverse);
}

}  // namespace base
