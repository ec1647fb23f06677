// BIP-39 mnemonics with the English word list: entropy to words and back, checksum included.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace app::vault {

inline constexpr std::size_t kBip39WordCount = 2048;

// The English list in its standard (alphabetical) order.
std::span<const std::string_view, kBip39WordCount> bip39_english_words();

// The mnemonic of `entropy` (16, 20, 24, 28 or 32 bytes): lower-case words joined by single spaces.
std::string bip39_mnemonic(base::ByteView entropy);

// The entropy of a mnemonic: words separated by any white space, letter case ignored, Unicode
// compatibility forms of ASCII (full-width letters, ideographic space) read as their ASCII
// equivalents; 12, 15, 18, 21 or 24 words, each from the list, checksum correct. Any failure is an
// ErrorKind::Parse error without a user-facing text of its own.
base::Result<base::Bytes> bip39_entropy(std::string_view mnemonic);

}  // namespace app::vault
