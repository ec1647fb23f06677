/*
 * Converts entropy to BIP-39 words and back by treating both as one string of bits, highest bit
 * first, cut into 11-bit word indices. The string is the entropy followed by the first bits of its
 * SHA-256 digest, one for every 32 bits of entropy. Reading first brings the typed text to
 * lower-case ASCII words, then looks each one up, rebuilds the bits and compares the checksum. All
 * failures give the same parse error, so callers cannot tell which step refused the text.
 */
#include "app/vault/bip39.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/secret_key.hpp"
#include "crypto/sha256.hpp"

namespace app::vault {

namespace bip39_detail {

// Zero-width characters such as U+200B are not in this set, so normalised_words refuses a text
// that holds one.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes UTF-8 into code points; nothing when the text is not UTF-8.
std::optional<std::vector<std::uint32_t>> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    // The lead byte gives its low bits and each following byte six more. E3 80 80 starts as 3,
    // becomes 0xC0 and ends as 0x3000, the ideographic space.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Splits into lower-case ASCII words; nothing when a character has no ASCII compatibility form.
std::optional<std::vector<std::string>> normalised_words(std::string_view text) {
  auto cps = code_points(text);
  if (!cps) return std::nullopt;
  std::vector<std::string> words;
  std::string current;
  for (std::uint32_t cp : *cps) {
    if (is_unicode_space(cp)) {
      // Runs of spaces and leading spaces find `current` empty and add no word. The clear() below
      // gives the moved-from string a known state again.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    // Must come before the ASCII test and the lower-casing: U+FF21, a full-width A, turns into
    // 0x41 here and into 'a' below.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp = cp - 0xFF01 + 0x21;  // full-width forms decompose to ASCII
    if (cp >= 0x80) return std::nullopt;                        // no English word holds it
    char ch = static_cast<char>(cp);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    current.push_back(ch);
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

base::Error parse_error() { return base::Error(base::ErrorKind::Parse, "invalid mnemonic"); }

}  // namespace bip39_detail

std::string bip39_mnemonic(base::ByteView entropy) {
  const auto digest = crypto::sha256(entropy);
  // 16 bytes give 128 + 4 = 132 bits, which is 12 words; 32 bytes give 256 + 8 = 264 bits, which
  // is 24 words.
  const std::size_t total_bits = entropy.size() * 8 + entropy.size() / 4;
  auto bit = [&](std::size_t i) -> unsigned {
    // Bits past the entropy come from the digest: with 16 bytes of entropy, bit 128 is the top bit
    // of digest[0].
    const std::uint8_t byte = i < entropy.size() * 8 ? entropy[i / 8] : digest[(i - entropy.size() * 8) / 8];
    return (byte >> (7 - i % 8)) & 1u;
  };
  const auto words = bip39_english_words();
  std::string out;
  for (std::size_t w = 0; w * 11 < total_bits; ++w) {
    unsigned index = 0;
    for (std::size_t k = 0; k < 11; ++k) index = (index << 1) | bit(w * 11 + k);
    if (!out.empty()) out += ' ';
    out += words[index];
  }
  return out;
}

base::Result<base::Bytes> bip39_entropy(std::string_view mnemonic) {
  auto words = bip39_detail::normalised_words(mnemonic);
  if (!words) return std::unexpected(bip39_detail::parse_error());
  const std::size_t count = words->size();
  if (count < 12 || count > 24 || count % 3 != 0) return std::unexpected(bip39_detail::parse_error());
  const auto list = bip39_english_words();
  std::vector<std::uint16_t> indices;
  for (const auto& word : *words) {
    // The binary search relies on the list being sorted. It stops at the first entry not less than
    // the word, so equality has to be tested as well.
    const auto it = std::lower_bound(list.begin(), list.end(), std::string_view(word));
    if (it == list.end() || *it != word) return std::unexpected(bip39_detail::parse_error());
    indices.push_back(static_cast<std::uint16_t>(it - list.begin()));
  }
  const std::size_t total_bits = count * 11;
  // Each 33 bits hold 32 of entropy and one of checksum: 12 words are 132 bits, 4 of them checksum
  // and 128 entropy.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  std::vector<std::uint8_t> bits(total_bits);
  for (std::size_t w = 0; w < count; ++w) {
    for (std::size_t k = 0; k < 11; ++k) bits[w * 11 + k] = (indices[w] >> (10 - k)) & 1u;
  }
  base::Bytes entropy(entropy_bits / 8, 0);
  for (std::size_t i = 0; i < entropy_bits; ++i) {
    // Bit 0 lands in the top bit of byte 0, the same order in which bip39_mnemonic reads them.
    entropy[i / 8] = static_cast<std::uint8_t>(entropy[i / 8] | (bits[i] << (7 - i % 8)));
  }
  const auto digest = crypto::sha256(entropy);
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    if (((digest[i / 8] >> (7 - i % 8)) & 1u) != bits[entropy_bits + i]) {
      crypto::wipe(entropy);
      crypto::wipe(bits);
      return std::unexpected(bip39_detail::parse_error());
    }
  }
  // The entropy itself goes to the caller, who has to wipe it.
  crypto::wipe(bits);
  return entropy;
}

}  // namespace app::vault
